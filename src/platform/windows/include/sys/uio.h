// struct iovec and preadv on Windows come with the POSIX calls (platform/windows/posix.hpp).
#pragma once
#include "../../posix.hpp"
