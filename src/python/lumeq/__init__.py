"""lumeq: build, run and train quantized integer neural networks."""

from . import core
from .core import __version__

__all__ = ["core", "__version__"]
