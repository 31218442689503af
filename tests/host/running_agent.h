// One real agent service for a whole test suite: a scratch folder and the
// service installed from it, made once before the suite's first test and
// stopped and removed after its last. The suite adds its printers between
// create_agent() and start_agent(). Each test starts with the service running
// and an empty log.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>

#include "host/agent_host.h"
#include "support/support.h"

namespace reliability {

// Suite is the fixture itself, so each suite has a service of its own.
template <typename Suite>
class running_agent_suite : public ::testing::Test {
protected:
    static void create_agent(const std::wstring& folder_name) {
        folder = std::make_unique<test_support::scratch_dir>(folder_name);
        agent = std::make_unique<agent_host>(folder->path());
    }

    // Starts the service with an empty log.
    static bool start_agent() {
        test_support::clear_log();
        return agent->start();
    }

    static void TearDownTestSuite() {
        EXPECT_TRUE(agent->stop());
        EXPECT_TRUE(agent->wait_for(SERVICE_STOPPED));
        agent.reset();
        folder.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(agent->running());
        test_support::clear_log();
    }

    static inline std::unique_ptr<test_support::scratch_dir> folder;
    static inline std::unique_ptr<agent_host> agent;
};

}  // namespace reliability
