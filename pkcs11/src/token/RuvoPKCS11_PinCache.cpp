// SPDX-License-Identifier: LGPL-2.1-or-later
#include "token/RuvoPKCS11_PinCache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "SecureBytes.h"

namespace {

uint8_t* MapPrivatePage(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure as MAP_FAILED, not as null; callers test for null, so it is translated
  // here.
  if (p == MAP_FAILED) return nullptr;
  // Best effort both: without them the PIN is still wiped after use.
  ::madvise(p, size, MADV_DONTDUMP);
  ::mlock(p, size);
  return static_cast<uint8_t*>(p);
}

}  // namespace

PinCache::~PinCache() { Release(); }

// The source is left with no page and length 0, so its destructor unmaps nothing and the page has
// one owner. The generation is copied, not reset.
PinCache::PinCache(PinCache&& o) noexcept
    : page_(std::exchange(o.page_, nullptr)),
      pageSize_(std::exchange(o.pageSize_, 0)),
      length_(std::exchange(o.length_, 0)),
      generation_(o.generation_) {}

PinCache& PinCache::operator=(PinCache&& o) noexcept {
  if (this != &o) {
    // The page held so far is wiped and unmapped first; overwriting page_ would leak it with the
    // PIN still in it.
    Release();
    page_ = std::exchange(o.page_, nullptr);
    pageSize_ = std::exchange(o.pageSize_, 0);
    length_ = std::exchange(o.length_, 0);
    generation_ = o.generation_;
  }
  return *this;
}

bool PinCache::Store(const uint8_t* pin, size_t length) {
  // Runs before the checks, so a refused PIN also leaves the old one wiped. For the same reason
  // `pin` must not point into this cache's own page.
  Clear();
  if (length > kCapacity || (pin == nullptr && length != 0)) return false;
  if (page_ == nullptr) {
    const long size = ::sysconf(_SC_PAGESIZE);
    pageSize_ = size > 0 ? size_t(size) : 4096;
    page_ = MapPrivatePage(pageSize_);
    if (page_ == nullptr) {
      // Clear and Wiped walk pageSize_ bytes from page_, so the size must be 0 whenever there is
      // no page.
      pageSize_ = 0;
      return false;
    }
  }
  if (length) std::memcpy(page_, pin, length);
  length_ = length;
  // Reached only when a PIN was kept; a failed Store and Clear leave the number as it was.
  ++generation_;
  return true;
}

void PinCache::Clear() {
  // Wipes the whole page, not just length_ bytes.
  tolvane::WipeSecret(page_, pageSize_);
  length_ = 0;
}

bool PinCache::Wiped() const {
  for (size_t i = 0; i < pageSize_; ++i) {
    if (page_[i] != 0) return false;
  }
  return length_ == 0;
}

// The mapping is private, so the child's writes go to its own copy and the parent keeps its PIN.
void PinCache::WipeInChild() { Clear(); }

void PinCache::Release() {
  if (page_ == nullptr) return;
  // Must come before munmap, while the page can still be written.
  Clear();
  ::munlock(page_, pageSize_);
  ::munmap(page_, pageSize_);
  page_ = nullptr;
  pageSize_ = 0;
}
