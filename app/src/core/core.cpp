// The core's interfaces are header-only; this unit gives the library something to build.
#include "app/src/core/command.hpp"
#include "app/src/core/events.hpp"
