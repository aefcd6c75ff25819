// Buffers for key material: overwritten with zeros before their memory is
// released, and never reallocated (so no unzeroed copy is left behind).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "crypto.hpp"

namespace tolvek {

// Owns one heap block whose capacity is fixed when it is allocated; assignment replaces the whole
// block instead of growing it. `size_` never exceeds `capacity_`, and a default-built or
// moved-from object has no block and both at 0.
class SecretBytes {
public:
    SecretBytes() noexcept = default;
    // An empty buffer that can hold `capacity` bytes.
    explicit SecretBytes(std::size_t capacity) : data_(new std::uint8_t[capacity ? capacity : 1]), capacity_(capacity) {}
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
        if (!bytes.empty()) std::memcpy(data_.get(), bytes.data(), bytes.size());
        size_ = bytes.size();
    }
    // Copies the bytes in use, not the spare room: a source using 10 of 64 bytes gives a copy with
    // capacity 10.
    SecretBytes(const SecretBytes& other) : SecretBytes(other.view()) {}
    SecretBytes& operator=(const SecretBytes& other) {
        // The copy is completed first and then moved in, so a failed allocation leaves the old
        // content untouched.
        if (this != &other) *this = SecretBytes(other.view());
        return *this;
    }
    SecretBytes(SecretBytes&& other) noexcept
        : data_(std::move(other.data_)), size_(other.size_), capacity_(other.capacity_) {
        // The pointer is already null after the move, so the sizes must drop to 0 with it.
        other.size_ = other.capacity_ = 0;
    }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        // Without this check, a self-move would wipe the very bytes it is meant to keep.
        if (this != &other) {
            // Must come before the pointer is replaced, which would free the old block without
            // zeroing it.
            wipe();
            data_ = std::move(other.data_);
            size_ = other.size_;
            capacity_ = other.capacity_;
            other.size_ = other.capacity_ = 0;
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    std::uint8_t* data() noexcept { return data_.get(); }
    const std::uint8_t* data() const noexcept { return data_.get(); }
    std::span<const std::uint8_t> view() const noexcept { return {data_.get(), size_}; }
    std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data_.get()), size_}; }
    // Sets the number of bytes in use (at most the capacity).
    void resize(std::size_t size) noexcept { size_ = size <= capacity_ ? size : capacity_; }

private:
    // Leaves `size_` and `capacity_` as they were, so a caller other than the destructor must set
    // them afterwards.
    void wipe() noexcept {
        // Clears the full capacity, because `resize` may have shrunk the size and left key bytes
        // beyond it.
        if (data_) secure_zero(data_.get(), capacity_);
        data_.reset();
    }

    std::unique_ptr<std::uint8_t[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// The 32-byte node key seed, zeroed when it is released.
class NodeKeySeed {
public:
    NodeKeySeed() noexcept = default;
    explicit NodeKeySeed(const Ed25519Seed& bytes) noexcept : bytes_(bytes) {}
    explicit NodeKeySeed(std::span<const std::uint8_t, 32> bytes) noexcept {
        std::memcpy(bytes_.data(), bytes.data(), 32);
    }
    // Declaring the copies means there is no separate move: moving a seed copies it, and the
    // source keeps its bytes until its own destructor clears them.
    NodeKeySeed(const NodeKeySeed&) noexcept = default;
    NodeKeySeed& operator=(const NodeKeySeed&) noexcept = default;
    ~NodeKeySeed() { secure_zero(bytes_.data(), bytes_.size()); }

    const Ed25519Seed& bytes() const noexcept { return bytes_; }
    Ed25519Seed& bytes() noexcept { return bytes_; }
    std::span<const std::uint8_t> view() const noexcept { return bytes_; }

    friend bool operator==(const NodeKeySeed& a, const NodeKeySeed& b) noexcept {
        // Compares every byte, whatever differs first.
        std::uint8_t diff = 0;
        // A differing bit, once set, stays set: 0x05 against 0x04 leaves 0x01, so the result is 0
        // only when all 32 bytes agree.
        for (std::size_t i = 0; i < 32; ++i) diff |= static_cast<std::uint8_t>(a.bytes_[i] ^ b.bytes_[i]);
        return diff == 0;
    }

private:
    Ed25519Seed bytes_{};
};

}  // namespace tolvek
