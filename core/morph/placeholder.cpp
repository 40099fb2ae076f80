#include "runtime/io_error.hpp"
