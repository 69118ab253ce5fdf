// Forwarding file delegates: a file object that stands in front of another
// one of the same interface and passes every call on to it. Subclasses
// override the few operations they change (count, limit, check, lock, fan
// out) and inherit plain forwarding for the rest.
//
// A file delegate follows the file rule: while it holds an error it forwards
// nothing. After every forwarded call the wrapped file's slot (error or none)
// is moved into the delegate, so the wrapped file never blocks the delegate
// and callers ask the delegate for the outcome. Construction takes over the
// wrapped file's pending error. A delegate built on no file (null) answers
// every forwarded call with 0x4000E (kFileNotSupported) "The operation is not supported.".
//
// ro_file_delegate_base and ri_file_delegate_base do not own the wrapped
// file; their holders and rio_file_delegate_base own it through the pointer
// type they are made with (std::unique_ptr or std::shared_ptr).
#pragma once

#include <memory>
#include <utility>

#include "common/noncopyable.h"
#include "file/file.h"

namespace file_delegate_detail {

// Takes over `target`'s slot, leaving the no-error value there.
inline void MoveError(file_object& self, file_object& target) {
  self.error = target.TakeError();
}

// The steps of a forwarded call that has a result: nothing when `self` is in
// error, 0x4000E (kFileNotSupported) when nothing is wrapped, else the call and the error move.
template <class R, class T, class Call>
R Forward(file_object& self, T* target, R none, const char* function, Call&& call) {
  if (self.InError()) return none;
  if (target == nullptr) {
    self.SetFileError(kFileNotSupported, OV_PLACE(function));
    return none;
  }
  R result = call(*target);
  MoveError(self, *target);
  return result;
}

template <class T, class Call>
void ForwardVoid(file_object& self, T* target, const char* function, Call&& call) {
  Forward(self, target, 0, function, [&](T& t) {
    call(t);
    return 0;
  });
}

}  // namespace file_delegate_detail

class ro_file_delegate_base : public ro_file, private Common::NonCopyable {
 public:
  // `target` is not owned; its pending error moves into the delegate.
  explicit ro_file_delegate_base(ro_file* target);
  ~ro_file_delegate_base() override;

  void Write(const void* data, uint64_t size, uint64_t& count) override;
  void Flush() override;
  void Truncate(int64_t size) override;
  void LockExclusive(int64_t offset, int64_t length, bool wait) override;
  void IOCTL(IoctlRequest* request) override;
  void Rewind() override;
  int64_t Size() override;
  int64_t Seek(int64_t position) override;
  int64_t SeekRel(int64_t distance) override;
  int64_t SeekEnd(int64_t distance) override;
  void Unlock(int64_t offset, int64_t length) override;

 protected:
  ro_file* target_;
};

// An ro_file delegate that also owns the wrapped file: Ptr is
// std::unique_ptr<ro_file> (deleted with the delegate) or
// std::shared_ptr<ro_file> (its share dropped with the delegate).
template <class Ptr>
class ro_file_delegate_holder : public ro_file_delegate_base {
 public:
  explicit ro_file_delegate_holder(Ptr target)
      : ro_file_delegate_base(target.get()), held_(std::move(target)) {}

 protected:
  Ptr held_;
};

class ri_file_delegate_base : public ri_file, private Common::NonCopyable {
 public:
  // `target` is not owned; its pending error moves into the delegate.
  explicit ri_file_delegate_base(ri_file* target);
  ~ri_file_delegate_base() override;

  void Read(void* buffer, uint64_t size, uint64_t& count) override;
  void LockShared(int64_t offset, int64_t length, bool wait) override;
  void IOCTL(IoctlRequest* request) override;
  void Rewind() override;
  int64_t Size() override;
  int64_t Seek(int64_t position) override;
  int64_t SeekRel(int64_t distance) override;
  int64_t SeekEnd(int64_t distance) override;
  void Unlock(int64_t offset, int64_t length) override;

 protected:
  ri_file* target_;
};

// An ri_file delegate that owns the wrapped file (Ptr: std::unique_ptr<ri_file>).
template <class Ptr>
class ri_file_delegate_holder : public ri_file_delegate_base {
 public:
  explicit ri_file_delegate_holder(Ptr target)
      : ri_file_delegate_base(target.get()), held_(std::move(target)) {}

 protected:
  Ptr held_;
};

// A rio_file delegate owning the wrapped file through Ptr
// (std::unique_ptr<rio_file> or std::shared_ptr<rio_file>).
template <class Ptr>
class rio_file_delegate_base : public rio_file, private Common::NonCopyable {
 public:
  explicit rio_file_delegate_base(Ptr target) : target_(std::move(target)) {
    if (target_) file_delegate_detail::MoveError(*this, *target_);
  }
  ~rio_file_delegate_base() override = default;

  void Read(void* buffer, uint64_t size, uint64_t& count) override {
    count = 0;
    count = Fwd<uint64_t>(0, "Read", [&](rio_file& t) {
      uint64_t n = 0;
      t.Read(buffer, size, n);
      return n;
    });
  }
  void LockShared(int64_t offset, int64_t length, bool wait) override {
    FwdVoid("LockShared", [&](rio_file& t) { t.LockShared(offset, length, wait); });
  }
  void IOCTL(IoctlRequest* request) override {
    FwdVoid("IOCTL", [&](rio_file& t) { t.IOCTL(request); });
  }
  void Write(const void* data, uint64_t size, uint64_t& count) override {
    count = 0;
    count = Fwd<uint64_t>(0, "Write", [&](rio_file& t) {
      uint64_t n = 0;
      t.Write(data, size, n);
      return n;
    });
  }
  void Flush() override {
    FwdVoid("Flush", [&](rio_file& t) { t.Flush(); });
  }
  int64_t Seek(int64_t position) override {
    return Fwd<int64_t>(0, "Seek", [&](rio_file& t) { return t.Seek(position); });
  }
  int64_t SeekRel(int64_t distance) override {
    return Fwd<int64_t>(0, "SeekRel", [&](rio_file& t) { return t.SeekRel(distance); });
  }
  int64_t SeekEnd(int64_t distance) override {
    return Fwd<int64_t>(0, "SeekEnd", [&](rio_file& t) { return t.SeekEnd(distance); });
  }
  void Unlock(int64_t offset, int64_t length) override {
    FwdVoid("Unlock", [&](rio_file& t) { t.Unlock(offset, length); });
  }
  void Rewind() override {
    FwdVoid("Rewind", [&](rio_file& t) { t.Rewind(); });
  }
  int64_t Size() override {
    return Fwd<int64_t>(0, "Size", [&](rio_file& t) { return t.Size(); });
  }
  void Truncate(int64_t size) override {
    FwdVoid("Truncate", [&](rio_file& t) { t.Truncate(size); });
  }
  void LockExclusive(int64_t offset, int64_t length, bool wait) override {
    FwdVoid("LockExclusive", [&](rio_file& t) { t.LockExclusive(offset, length, wait); });
  }

 protected:
  Ptr target_;

 private:
  template <class R, class Call>
  R Fwd(R none, const char* function, Call&& call) {
    return file_delegate_detail::Forward<R>(*this, target_.get(), none, function, call);
  }
  template <class Call>
  void FwdVoid(const char* function, Call&& call) {
    file_delegate_detail::ForwardVoid(*this, target_.get(), function, call);
  }
};
