// libfuse3's high-level interface, at the version the bridge is written for.
#pragma once

#define FUSE_USE_VERSION 314
#include <fuse3/fuse.h>
#include <fuse3/fuse_lowlevel.h>
