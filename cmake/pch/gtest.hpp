// Precompiled once for all test programs and their helpers (one precompiled
// header shared by every target under tests/ that links GoogleTest): GMock
// and GoogleTest, which every test file includes.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
