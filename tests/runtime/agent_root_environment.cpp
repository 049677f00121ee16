// Fixes the agent layout once for the whole test process: the root can only be
// set once, so every test of this binary shares one temporary agent tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "runtime/layout.h"
#include "runtime_test_support.h"

namespace {

std::string rootPath;
std::string basePath;

class AgentRootEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        root_ = std::make_unique<TempDir>();
        char resolved[PATH_MAX];
        ASSERT_NE(::realpath(root_->path().c_str(), resolved), nullptr);
        rootPath = resolved;
        basePath = rootPath + "/www";
        ASSERT_EQ(::mkdir(basePath.c_str(), 0755), 0);
        // Already there with a wider mode: the first log line narrows it.
        ASSERT_EQ(::mkdir((rootPath + "/logs").c_str(), 0755), 0);
        ASSERT_EQ(::chmod((rootPath + "/logs").c_str(), 0755), 0);
        ASSERT_EQ(::chdir(basePath.c_str()), 0);
        initAgentLayout();
    }

    void TearDown() override {
        if (::chdir("/") != 0) std::abort();
        root_.reset();
    }

private:
    std::unique_ptr<TempDir> root_;
};

const auto* const environment = ::testing::AddGlobalTestEnvironment(new AgentRootEnvironment);

}  // namespace

const std::string& testAgentRoot() {
    return rootPath;
}

const std::string& testBaseDir() {
    return basePath;
}
