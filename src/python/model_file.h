// Model files: the model buffer compressed as one raw Snappy block, with no
// header, framing or checksum. Bytes after the block are ignored on reading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lumeq {
namespace python {

// Writes `buffer` compressed to the file `path` opens, as write_file does
// (python/file_replace.h): a save that cannot finish leaves a replaced file as
// it was. Throws std::invalid_argument "Unable to open file for saving model:
// <path>", with nothing written, when the file cannot be opened for writing (an
// empty path, a directory, a missing folder, a file made read-only, a FIFO
// without a reader, a link the kernel does not follow) or created, and
// std::runtime_error "Unable to write model file: <path>" when writing, closing
// or renaming fails, when no temporary can be made beside a file that a
// rename would replace, or when other saves keep replacing the file while
// this one looks at it.
void save_model_file(const std::string& path, const std::vector<uint8_t>& buffer);

// The model buffer held in the model file at `path`. Throws
// std::runtime_error "File not found." when the file cannot be opened or is
// a directory, "File is empty." for an empty file or anything else that is
// not a regular file (a FIFO is refused at once, not waited on), "Unable to
// read model file: <path>" when it cannot be read whole, and
// std::invalid_argument "Cannot uncompress corrupted serialization buffer"
// unless the file starts with one complete, valid raw Snappy block.
std::vector<char> load_model_file(const std::string& path);

// The content of the raw Snappy block at the start of `data`, the bytes after
// the block being ignored; the same std::invalid_argument when there is none.
// No more than the block's content is allocated, so a corrupt length header
// cannot ask for more memory than the block really expands to.
std::vector<char> uncompress_block(const char* data, size_t size);

}  // namespace python
}  // namespace lumeq
