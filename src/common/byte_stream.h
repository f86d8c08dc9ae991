#pragma once

// Little helpers for the pickled forms of circuits and programs: a writer that appends plain values to a
// byte string, and a bounds-checked reader that throws std::invalid_argument instead of reading past the
// end or allocating more elements than the remaining bytes could hold. Both sides run on the same kind
// of machine (x86-64), so values are stored in native byte order.

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quarvo {

class ByteWriter {
   public:
    template <typename T>
    void put(T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        out_.append(reinterpret_cast<const char *>(&value), sizeof(T));
    }

    // Element count (u64), then the elements' bytes.
    template <typename T>
    void put_vector(const std::vector<T> &values) {
        static_assert(std::is_trivially_copyable_v<T>);
        put<uint64_t>(values.size());
        out_.append(reinterpret_cast<const char *>(values.data()), values.size() * sizeof(T));
    }

    std::string &bytes() { return out_; }

   private:
    std::string out_;
};

class ByteReader {
   public:
    ByteReader(std::string_view in, const char *what) : in_(in), what_(what) {}

    template <typename T>
    T get() {
        static_assert(std::is_trivially_copyable_v<T>);
        need(sizeof(T));
        T value;
        std::memcpy(&value, in_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return value;
    }

    // A count of elements of `element_bytes` each that must still fit in the remaining bytes.
    uint64_t get_count(size_t element_bytes) {
        const uint64_t n = get<uint64_t>();
        if (element_bytes != 0 && n > remaining() / element_bytes) {
            fail("a length field exceeds the data");
        }
        return n;
    }

    template <typename T>
    std::vector<T> get_vector() {
        const uint64_t n = get_count(sizeof(T));
        std::vector<T> values(n);
        if (n != 0) {  // an empty vector's data() may be null, which memcpy must not get
            std::memcpy(values.data(), in_.data() + pos_, n * sizeof(T));
        }
        pos_ += n * sizeof(T);
        return values;
    }

    size_t remaining() const { return in_.size() - pos_; }

    [[noreturn]] void fail(const std::string &why) const {
        throw std::invalid_argument(std::string("Invalid pickled ") + what_ + ": " + why);
    }

   private:
    void need(size_t n) const {
        if (n > remaining()) {
            fail("the data is truncated");
        }
    }

    std::string_view in_;
    size_t pos_ = 0;
    const char *what_;  // "Program" or "Circuit", for messages
};

// FNV-1a over the payload: catches truncation and corruption of a stored state.
inline uint64_t fnv1a64(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    return h;
}

// Framing shared by the pickled forms: 4-byte magic, u32 format version, u64 checksum of the payload,
// then the payload.
inline std::string frame_payload(const char (&magic)[5], uint32_t version, const std::string &payload) {
    ByteWriter w;
    w.bytes().append(magic, 4);
    w.put<uint32_t>(version);
    w.put<uint64_t>(fnv1a64(payload));
    w.bytes() += payload;
    return std::move(w.bytes());
}

// The payload of a framed state, after checking magic, version and checksum. A format that still reads
// older versions passes the oldest it reads (0: only `version`) and learns the stored one through `stored`.
inline std::string_view unframe_payload(std::string_view data, const char (&magic)[5], uint32_t version,
                                        const char *what, uint32_t oldest_version = 0,
                                        uint32_t *stored = nullptr) {
    ByteReader r(data, what);
    if (data.size() < 16 || data.substr(0, 4) != std::string_view(magic, 4)) {
        r.fail("not a quarvo state");
    }
    uint32_t stored_version;
    uint64_t checksum;
    std::memcpy(&stored_version, data.data() + 4, 4);
    std::memcpy(&checksum, data.data() + 8, 8);
    const uint32_t oldest = oldest_version == 0 ? version : oldest_version;
    if (stored_version > version || stored_version < oldest) {
        r.fail("format version " + std::to_string(stored_version) + " is not supported (expected " +
               std::to_string(version) + ")");
    }
    if (stored != nullptr) {
        *stored = stored_version;
    }
    const std::string_view payload = data.substr(16);
    if (fnv1a64(payload) != checksum) {
        r.fail("checksum mismatch (corrupted data)");
    }
    return payload;
}

}  // namespace quarvo
