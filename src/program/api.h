// Public headers of this subsystem, gathered for the umbrella header lumeq.h.
#pragma once

#include "program/dma_config_ops.h"
#include "program/dma_desc_ops.h"
#include "program/dma_target.h"
#include "program/hrc_sram_formatting.h"
#include "program/io_variable_formatting.h"
#include "program/program_info.h"
#include "program/program_record.h"
#include "program/program_writer.h"
#include "program/register_field.h"
#include "program/sequence_serializer.h"
#include "program/skipdma_tracks.h"
