#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarvo {

// The tag of a parsed node: a 4-byte handle to its text in a process-wide table of distinct tag texts, so
// that a node stays small (a circuit may hold ten million nodes, and most share a handful of tags or none).
// The table only grows; its texts live as long as the process. Safe to use from several threads.
class NodeTag {
   public:
    NodeTag() = default;
    NodeTag(std::string_view text);  // NOLINT: a tag is written as its text
    NodeTag &operator=(std::string_view text) { return *this = NodeTag(text); }

    // The unescaped text; empty when the node has no tag.
    const std::string &str() const;
    bool empty() const { return id_ == 0; }
    bool operator==(std::string_view text) const { return str() == text; }

   private:
    uint32_t id_ = 0;  // 0: no tag
};

}  // namespace quarvo
