// Transactions: the directory of an id, the working directory during a
// request, and ids that must never reach outside the agent's tmp directory.
#include <set>

#include "agent_fixture.h"
#include "protocol/transaction.h"
#include "runtime/errors.h"

namespace protocol_test {
namespace {

class TransactionTest : public AgentTest {};

// Everything below directory but the log, which every request writes to.
std::set<std::string> entriesBelow(const std::string& directory) {
    std::set<std::string> names;
    std::error_code missing;
    for (const auto& entry : fs::recursive_directory_iterator(directory, missing)) names.insert(entry.path().string());
    names.erase(AgentRoot::get().logFile());
    return names;
}

TEST_F(TransactionTest, ExistingDirectoryKeepsItsUploadsAndIsEnteredWithMode0700) {
    const std::string directory = transactionPath("t5");
    fs::create_directories(directory);
    fs::permissions(directory, fs::perms(0755));
    writeWhole(directory + "/one.bin", "1", fs::perms(0600));
    writeWhole(directory + "/two.bin", "22", fs::perms(0600));

    startTransaction("t5");
    EXPECT_EQ(currentTransactionId(), "t5");
    EXPECT_EQ(transactionDir(), directory);
    EXPECT_EQ(fs::current_path().string(), directory);
    EXPECT_EQ(fs::status(directory).permissions(), fs::perms(0700));
    EXPECT_EQ(readWhole(directory + "/one.bin"), "1");
    EXPECT_EQ(readWhole(directory + "/two.bin"), "22");

    clearTransaction();
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_EQ(currentTransactionId(), "");
}

TEST_F(TransactionTest, NewDirectoryIsCreatedWithMode0700) {
    startTransaction("t6");
    EXPECT_EQ(fs::status(transactionPath("t6")).permissions(), fs::perms(0700));
    clearTransaction();
}

struct UnsafeId {
    const char* name;
    const char* encoded;  // as it stands in the query string
    const char* shown;    // as the refusal shows it
};

void PrintTo(const UnsafeId& row, std::ostream* out) { *out << row.name; }

class UnsafeTransactionId : public AgentTest, public ::testing::WithParamInterface<UnsafeId> {};

TEST_P(UnsafeTransactionId, IsRefusedAfterTheHeaderAndTouchesNothing) {
    const UnsafeId& row = GetParam();
    // A directory the id would otherwise climb to and clear.
    ScopedPath bait(agent().root() + "/bait");
    fs::create_directories(bait.path() + "/inner");
    fs::create_directories(agent().tmp());
    const std::set<std::string> before = entriesBelow(agent().root());

    LogCapture log;
    const Served served = serve(std::string("transactionId=") + row.encoded + "&action=test");

    const std::string message = std::string("Invalid transaction id: ") + row.shown;
    EXPECT_EQ(served.response, std::string(kHeader) + kPrefix + message);
    EXPECT_TRUE(log.has("[][ERROR]: " + message)) << log.text();
    EXPECT_EQ(entriesBelow(agent().root()), before);
    EXPECT_EQ(currentTransactionId(), "");
    EXPECT_EQ(fs::current_path().string(), agent().base());
}

INSTANTIATE_TEST_SUITE_P(
    Transaction, UnsafeTransactionId,
    ::testing::Values(UnsafeId{"DotDot", "..", ".."}, UnsafeId{"Dot", ".", "."},
                      UnsafeId{"EncodedDotDot", "%2E%2E", ".."}, UnsafeId{"Slash", "a/b", "a/b"},
                      UnsafeId{"EncodedSlash", "a%2Fb", "a/b"}, UnsafeId{"ClimbsToRoot", "../bait", "../bait"},
                      UnsafeId{"AbsolutePath", "%2Ftmp", "/tmp"}, UnsafeId{"NulByte", "a%00b", "a\\x00b"},
                      UnsafeId{"NulAndNewLine", "%00%0A..", "\\x00\\x0a.."}),
    [](const ::testing::TestParamInfo<UnsafeId>& info) { return std::string(info.param.name); });

TEST_F(TransactionTest, RefusedIdLeavesThePreviousTransactionCurrent) {
    startTransaction("t7");
    EXPECT_THROW(startTransaction(".."), RequestError);
    EXPECT_EQ(currentTransactionId(), "t7");
    EXPECT_THROW(startTransaction(""), RequestError);
    EXPECT_EQ(currentTransactionId(), "t7");
    clearTransaction();
}

TEST_F(TransactionTest, ClearingWithoutATransactionRemovesNothing) {
    ScopedPath other(transactionPath("t8"));
    fs::create_directories(other.path());
    EXPECT_THROW(clearTransaction(), RequestError);
    EXPECT_TRUE(fs::is_directory(other.path()));
}

}  // namespace
}  // namespace protocol_test
