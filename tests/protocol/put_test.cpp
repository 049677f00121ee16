// The put action: the stored file, the wrapper's argument vector, and what
// stays on disk after each kind of failure.
#include <sys/mount.h>

#include <cerrno>
#include <functional>
#include <cstring>

#include "agent_fixture.h"
#include "runtime/errors.h"

namespace protocol_test {
namespace {

// The put query in the order the agent's QUERY STRING log line repeats it; tests search the log
// for this exact text.
std::string putQuery(const std::string& id, const std::string& file, const std::string& tar) {
    return "transactionId=" + id + "&action=put&file=" + file + "&tar=" + tar;
}

// Runs the put action through AgentTest's serve rather than a live agent, with the same probe
// wrapper contract.
class PutTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        // A unique name under the agent root keeps reports from different tests apart; the file
        // exists only after the probe wrapper has run.
        report_ = agent().root() + "/" + uniqueName("wrapper-report");
        setenv("KVA_PROBE_REPORT", report_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("KVA_PROBE_REPORT");
        std::error_code ignored;
        // The error_code overload does not throw when no report was ever written.
        fs::remove(report_, ignored);
    }

    std::string wrapperPath() const { return agent().internal() + "/agent_put_wrapper.sh"; }
    // The wrapper reports its argument vector, directory and input to report_.
    std::unique_ptr<ScopedPath> installProbeWrapper() const {
        // Returned by pointer so that the test holds the wrapper and it stays installed only while
        // that pointer lives.
        return std::make_unique<ScopedPath>(wrapperPath(), readWhole(KVA_ARGV_PROBE), fs::perms(0755));
    }
    std::unique_ptr<ScopedPath> installScriptWrapper(const std::string& body) const {
        // Writes body as a /bin/sh script in the wrapper's place, for tests that need the wrapper
        // to fail in a given way.
        return std::make_unique<ScopedPath>(wrapperPath(), "#!/bin/sh\n" + body + "\n", fs::perms(0755));
    }
    // tar defaults to "0", which the probe then reports as argv[6].
    Served put(const std::string& id, const std::string& file, const std::string& body, const std::string& tar = "0") {
        return serve(putQuery(id, file, tar), body);
    }
    // Only the probe wrapper writes report_, so its presence means the wrapper was called.
    bool wrapperRan() const { return fs::exists(report_); }
    std::vector<fs::path> rootEntries() const {
        std::vector<fs::path> entries(fs::directory_iterator(agent().root()), fs::directory_iterator());
        // directory_iterator gives no fixed order, so the list is sorted before two snapshots are
        // compared.
        std::sort(entries.begin(), entries.end());
        return entries;
    }

    std::string report_;
};

TEST_F(PutTest, StoresTheBodyAndHandsItToTheWrapper) {
    auto wrapper = installProbeWrapper();
    LogCapture log;
    // The explicit length 3 keeps the NUL that a plain C string literal would end at.
    const std::string content("a\0c", 3);
    const Served served = put("p1", "a.txt", content);
    const std::string directory = transactionPath("p1");
    const std::string stored = directory + "/a.txt";

    EXPECT_FALSE(served.failed) << served.response;
    EXPECT_EQ(served.response, std::string(kHeader) + "OK");
    EXPECT_EQ(readWhole(stored), content);
    EXPECT_EQ(fs::status(stored).permissions(), fs::perms(0600));
    const std::string expected = "argc=7\nargv[0]=agent_put_wrapper.sh\nargv[1]=--chdir\nargv[2]=" + directory +
                                 "\nargv[3]=--path\nargv[4]=" + stored + "\nargv[5]=--tar\nargv[6]=0\ncwd=" + directory +
                                 "\nstdin=\n";
    EXPECT_EQ(readWhole(report_), expected);
    // Unlike exec, put leaves the transaction directory behind, and the put's id stays carried.
    EXPECT_TRUE(fs::is_directory(directory));
    EXPECT_EQ(carriedId(), "p1");

    // The three log lines must appear in order: the query, then the save, then success. Requiring
    // query above -1 means the first was found.
    const int query = log.indexOf("[p1][DEBUG]: QUERY STRING: " + putQuery("p1", "a.txt", "0"));
    const int save = log.indexOf("[p1][INFO]: Save file 'a.txt' to directory '" + directory + "'");
    const int success = log.indexOf("[p1][INFO]: STATUS: SUCCESS");
    EXPECT_LT(-1, query) << log.text();
    EXPECT_LT(query, save);
    EXPECT_LT(save, success);
    fs::remove_all(directory);
}

TEST_F(PutTest, BodyBytesAreStoredExactlyWhateverTheirSize) {
    auto wrapper = installProbeWrapper();
    std::string body;
    // Since 7 is odd, i * 7 % 256 covers every byte value; with the empty body and the four
    // control and high bytes this covers zero, tiny and 300000-byte bodies.
    for (int i = 0; i < 300000; ++i) body += static_cast<char>(i * 7 % 256);
    for (const std::string& content : {std::string(), std::string("\0\r\n\xff", 4), body}) {
        const Served served = put("p2", "blob.bin", content);
        EXPECT_EQ(served.response, std::string(kHeader) + "OK");
        EXPECT_EQ(readWhole(transactionPath("p2") + "/blob.bin"), content);
        // The directory is removed each round because a second put of the same name would be
        // refused, as the next test shows.
        fs::remove_all(transactionPath("p2"));
    }
}

TEST_F(PutTest, SecondPutOfTheSameNameFindsItThere) {
    auto wrapper = installProbeWrapper();
    ASSERT_EQ(put("p3", "a.txt", "first").response, std::string(kHeader) + "OK");
    const Served again = put("p3", "a.txt", "second");
    const std::string stored = transactionPath("p3") + "/a.txt";
    EXPECT_EQ(again.response,
              std::string(kHeader) + kPrefix + "Unable to create file '" + stored + "' - already exists");
    // The refused second put did not touch the first file's contents.
    EXPECT_EQ(readWhole(stored), "first");
    fs::remove_all(transactionPath("p3"));
}

TEST_F(PutTest, DanglingSymlinkIsNotFollowed) {
    auto wrapper = installProbeWrapper();
    fs::create_directories(transactionPath("p4"));
    const std::string target = agent().root() + "/" + uniqueName("target");
    // The link points at a path that does not exist, so following it would create the target.
    fs::create_symlink(target, transactionPath("p4") + "/a.txt");
    const Served served = put("p4", "a.txt", "abc");
    EXPECT_EQ(served.response, std::string(kHeader) + kPrefix + "Unable to create file '" + transactionPath("p4") +
                                   "/a.txt' - already exists");
    // The target was never created, so the agent refused the name instead of writing through the
    // link.
    EXPECT_FALSE(fs::exists(target));
    fs::remove_all(transactionPath("p4"));
}

// The name reaches the query string line, the line of the save and the
// refusal's ERROR lines: each keeps 4 KiB of it, the answer all of it.
TEST_F(PutTest, LongFileNameIsShortenedInTheLogOnly) {
    auto wrapper = installProbeWrapper();
    // 2 << 20 is 2097152 'n' characters, 2 MiB.
    const std::string name(2 << 20, 'n');
    LogCapture log;
    const Served served = put("p5", name, "abc");
    EXPECT_TRUE(served.failed);
    EXPECT_NE(served.response.find(name), std::string::npos);
    EXPECT_LT(log.text().size(), 32u << 10) << log.text().substr(0, 3000);
    // A run of 4097 'n' characters would mean one log line kept more than 4 KiB of the name.
    EXPECT_EQ(log.text().find(std::string(4097, 'n')), std::string::npos);
}

// One refused query: a label, the query after "action=put&", and the exact message expected in the
// answer and in the ERROR log line.
struct PutRefusal {
    const char* name;
    const char* query;
    std::string message;
};

// Gives gtest the row's label to print for a failing parameter instead of its raw bytes.
void PrintTo(const PutRefusal& row, std::ostream* out) { *out << row.name; }

class PutRefused : public PutTest, public ::testing::WithParamInterface<PutRefusal> {};

TEST_P(PutRefused, BeforeAnythingIsStored) {
    const PutRefusal& row = GetParam();
    auto wrapper = installProbeWrapper();
    // FileClimbing's ../bait/a.txt resolves from the transaction directory into this directory, so
    // it must stay empty.
    ScopedPath bait(agent().root() + "/bait");
    fs::create_directories(bait.path());
    const std::vector<fs::path> before = rootEntries();
    LogCapture log;
    const Served served = serve(std::string("transactionId=q1&action=put&") + row.query, "abc");

    EXPECT_EQ(served.response, std::string(kHeader) + kPrefix + row.message);
    EXPECT_TRUE(log.has("[q1][ERROR]: " + row.message)) << log.text();
    // fs::is_empty throws on a missing path, so this also requires the transaction directory to
    // have been made, with nothing written into it.
    EXPECT_TRUE(fs::is_empty(transactionPath("q1")));
    EXPECT_TRUE(fs::is_empty(bait.path()));
    // Comparing the sorted root listing shows nothing new appeared beside the transaction
    // directories.
    EXPECT_EQ(rootEntries(), before);
    EXPECT_FALSE(wrapperRan());
    fs::remove_all(transactionPath("q1"));
}

INSTANTIATE_TEST_SUITE_P(
    Put, PutRefused,
    ::testing::Values(PutRefusal{"FileAbsent", "tar=0", "GET param 'file' is empty"},
                      PutRefusal{"FileEmpty", "file=&tar=0", "GET param 'file' is empty"},
                      PutRefusal{"TarAbsent", "file=a.txt", "GET param 'tar' is empty"},
                      PutRefusal{"TarEmpty", "file=a.txt&tar=", "GET param 'tar' is empty"},
                      PutRefusal{"FileDotDot", "file=..&tar=0", "Invalid file name: .."},
                      PutRefusal{"FileDot", "file=.&tar=0", "Invalid file name: ."},
                      PutRefusal{"FileWithSlash", "file=x/a.txt&tar=0", "Invalid file name: x/a.txt"},
                      PutRefusal{"FileClimbing", "file=..%2Fbait%2Fa.txt&tar=0", "Invalid file name: ../bait/a.txt"},
                      PutRefusal{"FileAbsolute", "file=%2Ftmp%2Fa.txt&tar=0", "Invalid file name: /tmp/a.txt"},
                      PutRefusal{"FileWithNul", "file=a%00.txt&tar=0", "Invalid file name: a\\x00.txt"}),
    [](const ::testing::TestParamInfo<PutRefusal>& info) { return std::string(info.param.name); });

TEST_F(PutTest, MissingWrapperLeavesTheCompleteFile) {
    // No wrapper is installed here. The upload is already complete, so the file is kept and the
    // error names the full wrapper path.
    const Served served = put("p5", "a.txt", "abc");
    EXPECT_EQ(served.response, std::string(kHeader) + kPrefix + "Unable to find internal agent utility: " +
                                   wrapperPath());
    EXPECT_EQ(readWhole(transactionPath("p5") + "/a.txt"), "abc");
    fs::remove_all(transactionPath("p5"));
}

TEST_F(PutTest, FailingWrapperGivesItsErrorOutputAsTheReason) {
    // The wrapper writes "ignored" to standard output and "oops" to standard error, then exits
    // with 3; only the error output becomes the reason.
    auto wrapper = installScriptWrapper("echo ignored; echo oops >&2; exit 3");
    const Served served = put("p6", "a.txt", "abc");
    EXPECT_EQ(served.response, std::string(kHeader) + kPrefix +
                                   "Unable to save file: utility 'agent_put_wrapper.sh' is failed. The reason: 'oops\n'");
    EXPECT_EQ(readWhole(transactionPath("p6") + "/a.txt"), "abc");
    fs::remove_all(transactionPath("p6"));
}

// contentLength "" leaves the header out. An empty message means the answer's text is not checked,
// only that the request failed.
struct BrokenBody {
    const char* name;
    std::string contentLength;  // "" for none
    std::string message;
};

void PrintTo(const BrokenBody& row, std::ostream* out) { *out << row.name; }

class BrokenBodyTest : public PutTest, public ::testing::WithParamInterface<BrokenBody> {};

TEST_P(BrokenBodyTest, RemovesTheIncompleteFileAndSkipsTheWrapper) {
    const BrokenBody& row = GetParam();
    auto wrapper = installProbeWrapper();
    FakeRequest request("PUT", putQuery("p7", "a.txt", "0"));
    request.body = "abc";
    // The header is set only when the row has a value, so NoContentLength sends none at all.
    if (!row.contentLength.empty()) request.headers["CONTENT_LENGTH"] = row.contentLength;
    const Served served = serve(request);

    EXPECT_TRUE(served.failed);
    if (!row.message.empty()) {
        EXPECT_EQ(served.response, std::string(kHeader) + kPrefix + row.message);
    }
    EXPECT_FALSE(fs::exists(transactionPath("p7") + "/a.txt"));
    EXPECT_FALSE(wrapperRan());

    // The same upload can be retried in the same transaction.
    EXPECT_EQ(put("p7", "a.txt", "abc").response, std::string(kHeader) + "OK");
    EXPECT_EQ(readWhole(transactionPath("p7") + "/a.txt"), "abc");
    fs::remove_all(transactionPath("p7"));
}

INSTANTIATE_TEST_SUITE_P(
    Put, BrokenBodyTest,
    ::testing::Values(BrokenBody{"ShortBody", "10", "Unable to save file: the body ended after 3 of 10 bytes"},
                      BrokenBody{"NoContentLength", "", "Cannot get header: CONTENT_LENGTH"},
                      BrokenBody{"NegativeContentLength", "-1", ""},
                      BrokenBody{"ContentLengthNotANumber", "3x", ""}),
    [](const ::testing::TestParamInfo<BrokenBody>& info) { return std::string(info.param.name); });

// A request whose body reads call a hook before each read.
class WatchedBodyRequest : public FakeRequest {
public:
    // The hook is called with the read's number, starting at 0, before each read, so tests can act
    // between the pieces of the body.
    WatchedBodyRequest(const std::string& query, const std::string& data, std::function<void(int)> beforeRead)
        : FakeRequest("PUT", query), beforeRead_(std::move(beforeRead)) {
        setBody(data);
    }
    // reads_ is passed and then incremented, so the first call sees 0.
    std::size_t readContent(char* buffer, std::size_t size) override {
        beforeRead_(reads_++);
        // Small pieces, so that the body takes several reads.
        return FakeRequest::readContent(buffer, std::min<std::size_t>(size, 1000));
    }

private:
    std::function<void(int)> beforeRead_;
    int reads_ = 0;
};

// A process that dies during the body (a stop's last resort, a kill) must
// leave nothing that looks like an upload; so the name must not exist
// before the last byte is stored.
TEST_F(PutTest, NameAppearsOnlyOnceTheBodyIsWhole) {
    auto wrapper = installProbeWrapper();
    const std::string stored = transactionPath("p12") + "/a.bin";
    const std::string content(5000, 'c');
    // reads counts every read; readsWithName counts the reads made while the name already existed.
    int readsWithName = 0;
    int reads = 0;
    WatchedBodyRequest request(putQuery("p12", "a.bin", "0"), content, [&](int) {
        ++reads;
        // symlink_status does not follow links, so a link or a dangling link at the name also
        // counts as the name existing.
        if (fs::exists(fs::symlink_status(stored))) ++readsWithName;
    });
    EXPECT_EQ(serve(request).response, std::string(kHeader) + "OK");
    // With reads of at most 1000 bytes, the 5000-byte body needs at least five of them.
    EXPECT_GE(reads, 5);
    EXPECT_EQ(readsWithName, 0);
    EXPECT_EQ(readWhole(stored), content);
    EXPECT_EQ(fs::status(stored).permissions(), fs::perms(0600));
    fs::remove_all(transactionPath("p12"));
}

// Reading the body throws when the client stalls or the agent stops.
TEST_F(PutTest, BodyThatEndsInAnExceptionLeavesNothingAndCanBeRetried) {
    auto wrapper = installProbeWrapper();
    const std::string stored = transactionPath("p13") + "/a.bin";
    WatchedBodyRequest request(putQuery("p13", "a.bin", "0"), std::string(5000, 'c'), [](int read) {
        // The third read, number 2, throws, so the body fails partway after two pieces have been
        // read.
        if (read == 2) throw RequestError("the client stalled", 408);
    });
    const Served served = serve(request);
    EXPECT_EQ(served.response, std::string(kHeader) + kPrefix + "the client stalled");
    EXPECT_FALSE(fs::exists(fs::symlink_status(stored)));
    // Nothing under any name is left in the transaction directory, not just nothing under a.bin.
    EXPECT_TRUE(fs::is_empty(transactionPath("p13")));
    EXPECT_FALSE(wrapperRan());

    EXPECT_EQ(put("p13", "a.bin", "retried").response, std::string(kHeader) + "OK");
    EXPECT_EQ(readWhole(stored), "retried");
    fs::remove_all(transactionPath("p13"));
}

// Another upload (a utility, a request of a process that did not wait) may
// take the name while the body arrives: it is never overwritten.
TEST_F(PutTest, NameTakenDuringTheBodyIsRefusedAndKept) {
    auto wrapper = installProbeWrapper();
    const std::string stored = transactionPath("p14") + "/a.bin";
    WatchedBodyRequest request(putQuery("p14", "a.bin", "0"), std::string(5000, 'c'), [&](int read) {
        // Before the second read another file takes the name with different contents and mode
        // 0644.
        if (read == 1) writeWhole(stored, "other", fs::perms(0644));
    });
    LogCapture log;
    const Served served = serve(request);
    const std::string message = "Unable to create file '" + stored + "' - already exists";
    EXPECT_EQ(served.response, std::string(kHeader) + kPrefix + message);
    EXPECT_TRUE(log.has("[p14][ERROR]: " + message)) << log.text();
    // The agent refused rather than overwrote, and the other file keeps its contents.
    EXPECT_EQ(readWhole(stored), "other");
    EXPECT_FALSE(wrapperRan());
    fs::remove_all(transactionPath("p14"));
}

// The body does not count against the exec body's limit.
TEST_F(PutTest, BodyIsNotBoundByTheExecLimit) {
    auto wrapper = installProbeWrapper();
    FakeRequest request("PUT", putQuery("p15", "a.bin", "0"));
    request.setBody(std::string(1000, 'b'));
    HandlerSettings settings;
    // A 10-byte maxBody would be far too small for the 1000-byte body if put counted against it.
    settings.maxBody = 10;
    EXPECT_EQ(serve(request, settings).response, std::string(kHeader) + "OK");
    EXPECT_EQ(readWhole(transactionPath("p15") + "/a.bin"), std::string(1000, 'b'));
    fs::remove_all(transactionPath("p15"));
}

TEST_F(PutTest, ExecOfTheSameTransactionSeesTheFileAndClearsIt) {
    auto wrapper = installProbeWrapper();
    ASSERT_EQ(put("p8", "data.txt", "payload").response, std::string(kHeader) + "OK");
    Utility reader = Utility::script("reader", "cat data.txt");
    const Served served = serve("transactionId=p8&action=exec",
                                R"([{"method": "exec", "params": {"cmd": ")" + reader.name() + R"("}}])");
    // resultsOf unpacks the exec answer into one CommandResult per call; one call gives one
    // result.
    const std::vector<CommandResult> results = resultsOf(served);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].output, "payload");
    EXPECT_FALSE(fs::exists(transactionPath("p8")));
    EXPECT_EQ(carriedId(), "");
}

TEST_F(PutTest, NextTransactionStartsUnderThePutsIdAndLeavesItsDirectory) {
    auto wrapper = installProbeWrapper();
    ASSERT_EQ(put("p9", "a.txt", "abc").response, std::string(kHeader) + "OK");
    LogCapture log;
    EXPECT_EQ(serve("transactionId=p10&action=test").response, std::string(kHeader) + "OK");
    // The log line for starting p10 is tagged with p9, the id the put left carried.
    EXPECT_TRUE(log.has("[p9][DEBUG]: Transaction p10 started")) << log.text();
    // Starting another transaction does not clear the put's directory.
    EXPECT_TRUE(fs::exists(transactionPath("p9") + "/a.txt"));
    fs::remove_all(transactionPath("p9"));
}

// A 1 MiB file system as the agent's tmp directory.
class SmallTmpMount {
public:
    // Mounting needs privileges; a failure keeps strerror(errno) so the test can skip with the
    // reason.
    explicit SmallTmpMount(const std::string& path) : path_(path) {
        fs::create_directories(path_);
        // size=1m gives a 1 MiB file system, and mode=0700 lets only its owner into the directory.
        mounted_ = mount("kva-protocol-test", path_.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
        if (!mounted_) error_ = std::strerror(errno);
    }
    // Copying is not allowed, so one mount is never unmounted twice.
    SmallTmpMount(const SmallTmpMount&) = delete;
    SmallTmpMount& operator=(const SmallTmpMount&) = delete;
    ~SmallTmpMount() {
        if (!mounted_) return;
        // The working directory may be inside the mount.
        if (chdir(AgentRoot::get().base().c_str()) != 0 || umount(path_.c_str()) != 0) umount2(path_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

private:
    std::string path_;
    bool mounted_ = false;
    std::string error_;
};

TEST_F(PutTest, FullDiskRemovesThePartialFileSoThatARetrySucceeds) {
    auto wrapper = installProbeWrapper();
    // Declared after wrapper, so at the end it is destroyed first and unmounts the tmpfs along
    // with whatever is in it.
    SmallTmpMount small(agent().tmp());
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << small.error();

    // 2 MiB cannot fit on the 1 MiB file system, so the write fails with ENOSPC partway through.
    const Served full = put("p11", "big.bin", std::string(2 * 1024 * 1024, 'z'));
    EXPECT_EQ(full.response, std::string(kHeader) + kPrefix + "Unable to write data to file: No space left on device");
    EXPECT_FALSE(fs::exists(transactionPath("p11") + "/big.bin"));
    EXPECT_FALSE(wrapperRan());

    // The 512 KiB retry fits only if the space held by the failed partial file was freed.
    const std::string fits(512 * 1024, 'y');
    EXPECT_EQ(put("p11", "big.bin", fits).response, std::string(kHeader) + "OK");
    EXPECT_EQ(readWhole(transactionPath("p11") + "/big.bin"), fits);
}

}  // namespace
}  // namespace protocol_test
