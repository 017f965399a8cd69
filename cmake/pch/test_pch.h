// The test programs' common headers, compiled once per build.
#pragma once

#include "src_pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
