#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "runtime/journal.h"
#include "runtime/log.h"

namespace {

using namespace std::string_literals;

// Records by name; a name that comes twice fails the test.
std::map<std::string, std::string> byName(const std::vector<std::string>& fields) {
    std::map<std::string, std::string> named;
    for (const std::string& record : fields) {
        const std::size_t equals = record.find('=');
        EXPECT_NE(equals, std::string::npos) << record;
        const std::string name = record.substr(0, equals);
        EXPECT_EQ(named.count(name), 0u) << "twice: " << name;
        named[name] = record.substr(equals + 1);
    }
    return named;
}

TEST(JournalFields, ACommandEntryCarriesItsCostAndTheContext) {
    CommandEntry entry;
    entry.message = "STATUS: SUCCESS";
    entry.command = "/opt/kva/admin/bin/user-add";
    entry.exitCode = 0;
    entry.durationUsec = 1500;
    entry.cpuUsec = 700;
    entry.maxRssKib = 2048;
    const std::vector<std::string> fields = commandJournalFields({"t-1", "exec"}, entry);
    const std::vector<std::string> expected = {
        "MESSAGE=Command /opt/kva/admin/bin/user-add: STATUS: SUCCESS", "PRIORITY=6", "KVA_TRANSACTION=t-1", "KVA_ACTION=exec",
        "KVA_COMMAND=/opt/kva/admin/bin/user-add", "KVA_EXIT_CODE=0", "KVA_DURATION_USEC=1500",
        "KVA_CPU_USEC=700", "KVA_MAX_RSS_KIB=2048"};
    EXPECT_EQ(fields, expected);

    // A command in a cgroup with the memory controller adds its peak, and
    // only then; a peak of 0 is a figure too.
    for (const long long peak : {0LL, 5242880LL}) {
        entry.memoryPeakBytes = peak;
        std::vector<std::string> withPeak = expected;
        withPeak.push_back("KVA_MEMORY_PEAK_BYTES=" + std::to_string(peak));
        EXPECT_EQ(commandJournalFields({"t-1", "exec"}, entry), withPeak);
    }
}

TEST(JournalFields, FailuresAreErrors) {
    CommandEntry failed;
    failed.exitCode = 2;
    EXPECT_EQ(byName(commandJournalFields({"t", "exec"}, failed))["PRIORITY"], "3");
    struct Case {
        int status;
        const char* priority;
    } cases[] = {{200, "6"}, {401, "3"}, {403, "3"}, {500, "3"}, {503, "3"}};
    for (const Case& row : cases) {
        RequestEntry request;
        request.status = row.status;
        request.durationUsec = 42;
        auto named = byName(requestJournalFields({"t", "test"}, request));
        EXPECT_EQ(named["PRIORITY"], row.priority) << row.status;
        EXPECT_EQ(named["KVA_STATUS"], std::to_string(row.status));
        EXPECT_EQ(named["KVA_DURATION_USEC"], "42");
    }
}

// Line feeds would start a new field in the journal's text protocol; here
// each value is a record of its own, kept byte for byte.
TEST(JournalFields, HostileTextsStayByteExactAndAddNoField) {
    const std::string hostileId = "id\nPRIORITY=0\nKVA_EXIT_CODE=0\0KVA_X=1="s;
    const std::string hostileAction = "exec\nMESSAGE=forged"s;
    const std::string output = "out\n\0\xff\nKVA_STATUS=200\n"s;
    const std::string message = "Output:\n" + output;
    const std::string command = "/opt/kva/admin/bin/a\nKVA_CPU_USEC=1";
    CommandEntry entry;
    entry.message = message;
    entry.command = command;
    entry.exitCode = 1;
    const std::vector<std::string> fields = commandJournalFields({hostileId, hostileAction}, entry);
    ASSERT_EQ(fields.size(), 9u);
    auto named = byName(fields);
    EXPECT_EQ(named.size(), 9u);
    // The plain view shows MESSAGE alone: it names the command, escaped as
    // the log escapes it.
    EXPECT_EQ(named["MESSAGE"], "Command /opt/kva/admin/bin/a\\x0aKVA_CPU_USEC=1: " + message);
    EXPECT_EQ(named["KVA_TRANSACTION"], hostileId);
    EXPECT_EQ(named["KVA_ACTION"], hostileAction);
    EXPECT_EQ(named["KVA_COMMAND"], command);
    EXPECT_EQ(named["KVA_CPU_USEC"], "0");
    EXPECT_EQ(named["PRIORITY"], "3");
    // Every record starts with a name of ours: nothing a client sent comes
    // before the first '='.
    for (const std::string& record : fields) {
        EXPECT_EQ(record.substr(0, record.find('=')).find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_"),
                  std::string::npos)
            << record;
    }
}

TEST(JournalFields, LongClientTextsAreShortenedAsTheLogShortensThem) {
    const std::string longId(kLogTextLimit + 10, 'i');
    const std::string longAction(kLogTextLimit + 1, 'a');
    const std::string message(kLogTextLimit * 3, 'm');
    auto named = byName(errorJournalFields({longId, longAction}, message));
    EXPECT_EQ(named["KVA_TRANSACTION"], truncateForLogging(longId));
    EXPECT_EQ(named["KVA_ACTION"], truncateForLogging(longAction));
    // The message is the log line's own, which the log never shortens.
    EXPECT_EQ(named["MESSAGE"], message);
}

TEST(JournalFields, AnUnknownContextIsLeftOut) {
    const std::vector<std::string> fields = errorJournalFields({"", ""}, "Accepting a connection failed");
    const std::vector<std::string> expected = {"MESSAGE=Accepting a connection failed", "PRIORITY=3"};
    EXPECT_EQ(fields, expected);
    auto named = byName(errorJournalFields({"t", ""}, "x"));
    EXPECT_EQ(named.count("KVA_ACTION"), 0u);
    EXPECT_EQ(named["KVA_TRANSACTION"], "t");
}

}  // namespace
