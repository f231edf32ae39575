// SPDX-License-Identifier: LGPL-2.1-or-later
// The PIN of the last successful login, kept for signatures. It lives on a page of its own
// that core dumps leave out (MADV_DONTDUMP) and that is locked in memory when the limit
// allows, so that a crashed application's core or its swap holds no PIN; it is wiped when
// the cache is cleared or released.
#pragma once
#include <cstddef>
#include <cstdint>

class PinCache {
 public:
  // The longest PIN kept (the module's record has room for 20 bytes).
  static constexpr size_t kCapacity = 20;

  PinCache() = default;
  ~PinCache();
  PinCache(const PinCache&) = delete;
  PinCache& operator=(const PinCache&) = delete;
  PinCache(PinCache&& o) noexcept;
  PinCache& operator=(PinCache&& o) noexcept;

  // Keeps `length` bytes (at most kCapacity). False, with the cache cleared, when the page
  // cannot be had or the PIN is too long.
  bool Store(const uint8_t* pin, size_t length);
  // Wipes the bytes; the page stays for the next login.
  void Clear();

  size_t Length() const { return length_; }
  bool Empty() const { return length_ == 0; }
  // The kept bytes (Length() of them); null before the first Store.
  const uint8_t* Data() const { return page_; }
  // Counts every Store: a signature that saw the card refuse the PIN it was given wipes the
  // cache only if no login has replaced that PIN meanwhile.
  uint64_t Generation() const { return generation_; }
  // True when every byte of the page is zero (the page is read as it is, for tests).
  bool Wiped() const;

  // What a forked child does with its copy of the parent's page: wipes it without
  // releasing anything shared.
  void WipeInChild();

 private:
  void Release();

  uint8_t* page_ = nullptr;
  size_t pageSize_ = 0;
  size_t length_ = 0;
  uint64_t generation_ = 0;
};
