#include "frontend/node_tag.h"

#include <deque>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace quarvo {

namespace {

// Texts by handle (index 0 is the empty text) and handles by text; a deque keeps every text in place.
struct TagTable {
    std::mutex mutex;
    std::deque<std::string> texts{std::string()};
    std::unordered_map<std::string_view, uint32_t> ids;
};

TagTable &tag_table() {
    static TagTable *table = new TagTable();  // never destroyed: nodes may outlive static destruction
    return *table;
}

}  // namespace

NodeTag::NodeTag(std::string_view text) {
    if (text.empty()) {
        return;
    }
    TagTable &t = tag_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto found = t.ids.find(text);
    if (found != t.ids.end()) {
        id_ = found->second;
        return;
    }
    if (t.texts.size() > UINT32_MAX - 1) {
        throw std::length_error("Too many distinct instruction tags");
    }
    id_ = static_cast<uint32_t>(t.texts.size());
    t.texts.emplace_back(text);
    t.ids.emplace(t.texts.back(), id_);
}

const std::string &NodeTag::str() const {
    TagTable &t = tag_table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.texts[id_];
}

}  // namespace quarvo
