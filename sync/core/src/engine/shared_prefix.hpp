// Ascending paths kept compactly, each with a fixed record beside it, for the
// long lists a pass over a large folder holds for a while: every path is
// kept as the length it shares with the one before and the bytes it adds (in
// a tree read in path order most of a path is its folder's, shared with the
// path before), followed by the record's bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace dravik {

// Kept in blocks of their own, so that a large folder's paths are never
// copied into a larger block; read once, in the order added, giving each
// block back as soon as it has been read.
template <class Record>
class SharedPrefixList {
    static_assert(std::is_trivially_copyable_v<Record>);

public:
    void add(std::string_view path, const Record& record) {
        std::size_t shared = 0;
        const std::size_t most = std::min(path.size(), last_.size());
        while (shared < most && path[shared] == last_[shared]) ++shared;
        const std::string_view added = path.substr(shared);
        const std::size_t need = 2 * kMaxVarint + added.size() + sizeof(Record);
        if (blocks_.empty() || kBlock - used_ < need) {
            blocks_.push_back(std::make_unique_for_overwrite<char[]>(std::max(kBlock, need)));
            block_sizes_.push_back(0);
            used_ = 0;
        }
        char* at = blocks_.back().get() + used_;
        at = put_varint(at, shared);
        at = put_varint(at, added.size());
        at = std::copy(added.begin(), added.end(), at);
        std::memcpy(at, &record, sizeof record);
        used_ = static_cast<std::size_t>(at + sizeof record - blocks_.back().get());
        block_sizes_.back() = used_;
        last_.resize(shared);
        last_ += added;
        ++count_;
    }

    // How many were added (read ones included).
    std::size_t size() const { return count_; }
    // Whether every one added has been read.
    bool done() const { return block_ >= blocks_.size(); }

    // The next path in the order added, with its record; false when every
    // one has been read. The path stays as it is until the next call.
    bool next(std::string_view& path, Record& record) {
        while (block_ < blocks_.size() && at_ == block_sizes_[block_]) {
            blocks_[block_].reset();
            ++block_;
            at_ = 0;
        }
        if (block_ >= blocks_.size()) return false;
        const char* at = blocks_[block_].get() + at_;
        std::size_t shared = 0;
        std::size_t added = 0;
        at = get_varint(at, shared);
        at = get_varint(at, added);
        reading_.resize(shared);
        reading_.append(at, added);
        at += added;
        std::memcpy(&record, at, sizeof record);
        at += sizeof record;
        at_ = static_cast<std::size_t>(at - blocks_[block_].get());
        path = reading_;
        return true;
    }

    // Hands every path not yet read with its record to `take`, in the order
    // added; the view holds only while `take` runs. Stops early when `take`
    // returns false.
    template <class Take>
    bool take_each(Take take) {
        std::string_view path;
        Record record;
        while (next(path, record)) {
            if (!take(path, record)) return false;
        }
        return true;
    }

private:
    static constexpr std::size_t kBlock = std::size_t{256} << 10;
    static constexpr std::size_t kMaxVarint = 10;

    static char* put_varint(char* at, std::size_t value) {
        for (; value >= 0x80; value >>= 7) *at++ = static_cast<char>((value & 0x7f) | 0x80);
        *at++ = static_cast<char>(value);
        return at;
    }
    static const char* get_varint(const char* at, std::size_t& value) {
        value = 0;
        for (unsigned shift = 0;; shift += 7) {
            const auto byte = static_cast<unsigned char>(*at++);
            value |= static_cast<std::size_t>(byte & 0x7f) << shift;
            if (byte < 0x80) return at;
        }
    }

    std::vector<std::unique_ptr<char[]>> blocks_;
    std::vector<std::size_t> block_sizes_;
    std::size_t used_ = 0;
    std::size_t count_ = 0;
    std::string last_;       // the last path added
    std::size_t block_ = 0;  // where reading stands
    std::size_t at_ = 0;
    std::string reading_;  // the last path read
};

}  // namespace dravik
