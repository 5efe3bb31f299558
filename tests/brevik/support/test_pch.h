// The headers nearly every test program parses first, compiled once per
// build: on a two-core machine their parsing was a quarter of each test
// program's compile time. Only headers whose meaning no test changes with a
// macro of its own belong here.
#pragma once
// Winsock 2 must come before windows.h, or windows.h brings the first
// Winsock's declarations for the socket tests to collide with.
#include <winsock2.h>
#include <windows.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
