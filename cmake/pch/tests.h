// The program's precompiled headers and GoogleTest, for the test code (the test programs,
// fakes and fixtures, compiled with their own options): see vorn_precompiled_headers in
// CMakeLists.txt.
#pragma once

#include "cmake/pch/program.h"

#include <gtest/gtest.h>
