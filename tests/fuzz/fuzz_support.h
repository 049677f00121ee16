// What the fuzz targets share: a throw-away agent root so that the code under
// test logs and reads its files somewhere harmless, a quiet standard error,
// and a property check that libFuzzer counts as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Prints what did not hold, with the input's size, and aborts: libFuzzer
// reports the input as a crash and keeps it.
void requireThat(bool holds, const char* property);

// The input as the byte string the agent would see.
std::string inputText(const std::uint8_t* data, std::size_t size);

// Points the C stream stderr at a stream that discards everything, for code
// that reports on standard error for every bad byte. Descriptor 2 stays as it
// is: libFuzzer keeps its own stream and the sanitizers write to the
// descriptor, so their reports still appear. Call from LLVMFuzzerInitialize.
void discardStandardErrorStream();

// Fixes the agent layout at a fresh directory under $TMPDIR (or /tmp) with
// internal/ and logs/ in it, and removes that directory when the process ends
// normally. The working directory is the same afterwards. Call once, from
// LLVMFuzzerInitialize.
void useScratchAgentRoot();

// Empties the agent log every few thousand calls: the code under test appends
// a line per call, and a campaign makes millions of calls.
void keepAgentLogShort();

// Replaces the file's content; aborts when it cannot be written, since the
// target would then fuzz nothing.
void replaceFile(const std::string& path, const std::string& content);
