/*
 * Checks that the manager runs passes in the order they were added. It also checks that the run
 * stops at the first throw while the module keeps what earlier passes, and the failing one, did to
 * it. A last test checks that the same manager can run on several modules.
 */
#include "hir/hir_pass.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace quarvo {
namespace {

// Appends its tag to a shared log, or throws when told to.
class RecordingPass : public HirPass {
   public:
    // The log is borrowed, not owned, so it must outlive the pass.
    RecordingPass(std::vector<std::string> *log, std::string tag, bool throws = false)
        : log_(log), tag_(std::move(tag)), throws_(throws) {}
    void run(HirModule &module) override {
        log_->push_back(tag_);
        // Each run adds one, so num_qubits afterwards counts the passes that ran, including one
        // that then threw.
        module.num_qubits += 1;  // visible effect on the module
        // The pass throws only after logging and editing, so both the log and the module show that
        // the failing pass ran.
        if (throws_) throw std::runtime_error("pass " + tag_ + " failed");
    }

   private:
    std::vector<std::string> *log_;
    std::string tag_;
    bool throws_;
};

TEST(HirPassManager, RunsPassesInOrderAndStopsAtAFailure) {
    struct Case {
        std::vector<std::pair<std::string, bool>> passes;  // tag, throws
        std::vector<std::string> ran;
        bool throws;
    };
    const std::vector<Case> cases = {
        {{}, {}, false},
        {{{"a", false}, {"b", false}, {"c", false}}, {"a", "b", "c"}, false},
        {{{"a", false}, {"b", true}, {"c", false}}, {"a", "b"}, true},
    };
    for (const Case &c : cases) {
        std::vector<std::string> log;
        HirPassManager manager;
        for (const auto &[tag, throws] : c.passes) {
            manager.add_pass(std::make_unique<RecordingPass>(&log, tag, throws));
        }
        HirModule module;
        if (c.throws) {
            EXPECT_THROW(manager.run(module), std::runtime_error);
        } else {
            manager.run(module);
        }
        EXPECT_EQ(log, c.ran);
        // The module keeps what the passes that ran did to it.
        EXPECT_EQ(module.num_qubits, c.ran.size());
    }
}

TEST(HirPassManager, CanRunRepeatedly) {
    std::vector<std::string> log;
    HirPassManager manager;
    manager.add_pass(std::make_unique<RecordingPass>(&log, "a"));
    HirModule m1, m2;
    manager.run(m1);
    manager.run(m2);
    manager.run(m1);
    EXPECT_EQ(log.size(), 3u);
    // m1 was run twice and m2 once; RecordingPass keeps no per-module state, so the counts stay
    // apart.
    EXPECT_EQ(m1.num_qubits, 2u);
    EXPECT_EQ(m2.num_qubits, 1u);
}

}  // namespace
}  // namespace quarvo
