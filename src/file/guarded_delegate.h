// Guarded delegates: wrap one random-access file (an ri_file or a rio_file)
// in an object of the same interface. A derived class overrides what it
// changes and lets every other operation pass to the wrapped file; after each
// passed operation the wrapped file's slot (error or none) is moved into the
// delegate, also when the wrapped operation throws.
//
// Unlike the forwarding delegates, the wrapped object is reached through the
// virtual GetObject, which may give null (an operation then stores 0x4000E (kFileNotSupported)
// "The operation is not supported."); the holder is chosen by
// Traits::Reference; and CallInner throws 0x4001F (kFileInvalidUsage) "Invalid usage." when the
// delegate already holds an error. FileManagement::ThrowIfError turns a
// stored error into an exception.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/noncopyable.h"
#include "file/file.h"

namespace FileManagement {

namespace Traits {

// How a delegate holds the wrapped T: N = 1 shares it (std::shared_ptr),
// N = 0 owns it alone (std::unique_ptr; may be null).
template <class T, int N>
struct Reference;

template <class T>
struct Reference<T, 1> {
  using element_type = T;
  using holder_type = std::shared_ptr<T>;
  static T* Get(const holder_type& holder) { return holder.get(); }
};

template <class T>
struct Reference<T, 0> {
  using element_type = T;
  using holder_type = std::unique_ptr<T>;
  static T* Get(const holder_type& holder) { return holder.get(); }
};

}  // namespace Traits

// The pending error of `object`, taken out of it: 0x40007 (kFileOpenError) "Error occurred
// while opening the file." for null; the no-error value when it holds none.
Common::Error GetError(file_object* object);

// Throws the pending error of `object` (taking it out); returns when it holds none.
void ThrowIfError(file_object* object);
inline void ThrowIfError(file_object& object) {
  ThrowIfError(&object);
}
template <class T>
void ThrowIfError(const std::unique_ptr<T>& object) {
  ThrowIfError(static_cast<file_object*>(object.get()));
}
template <class T>
void ThrowIfError(const std::shared_ptr<T>& object) {
  ThrowIfError(static_cast<file_object*>(object.get()));
}

// The part shared by the delegates of T (ri_file or rio_file).
template <class T>
class FileObjDelegate : public T {
 public:
  // The wrapped object; null by default.
  virtual T* GetObject() { return nullptr; }

  // Forwards the request and moves the wrapped object's error.
  void IOCTL(IoctlRequest* request) override {
    Forward(0, [&](T& t) {
      t.IOCTL(request);
      return 0;
    });
  }

  // Calls `member` (Seek or SeekRel) on the wrapped file with `argument` and
  // returns its result, 0 when nothing is wrapped. Throws 0x4001F (kFileInvalidUsage) "Invalid
  // usage." with the held error as cause when the delegate is in error.
  int64_t CallInner(int64_t (raccess_file::*member)(int64_t),
                    int64_t argument) requires std::is_same_v<T, ri_file> {
    FileErrorHelper scope(this);
    FileMustBeGood();
    T* object = GetObject();
    if (object == nullptr) return 0;
    return (static_cast<raccess_file*>(object)->*member)(argument);
  }

 protected:
  // Scope guard whose destructor moves the wrapped object's error into the
  // delegate, or stores 0x4000E (kFileNotSupported) when nothing is wrapped.
  class ErrorHelper : private Common::NonCopyable {
   public:
    explicit ErrorHelper(FileObjDelegate* delegate) : delegate_(delegate) {}
    virtual ~ErrorHelper() {
      T* object = delegate_->GetObject();
      if (object != nullptr) {
        delegate_->error = object->TakeError();
      } else {
        delegate_->SetFileError(kFileNotSupported, OV_PLACE("~ErrorHelper"));
      }
    }

   private:
    FileObjDelegate* delegate_;
  };

  // The guard the forwarding operations and CallInner open.
  class FileErrorHelper : private ErrorHelper {
   public:
    explicit FileErrorHelper(FileObjDelegate* delegate) : ErrorHelper(delegate) {}
  };

  // Returns when the delegate holds no error; else takes it out and throws
  // 0x4001F (kFileInvalidUsage) "Invalid usage." with it as cause.
  void FileMustBeGood() {
    if (!this->InError()) return;
    Common::Error held = this->TakeError();
    Common::Error usage = MakeFileError(kFileInvalidUsage, OV_PLACE("FileMustBeGood"));
    usage.SetCause(held);
    throw usage;
  }

  // A forwarded operation: `none` at once while in error; else `call` on the
  // wrapped object (`none` when there is none), then the error move.
  template <class R, class Call>
  R Forward(R none, Call&& call) {
    if (this->InError()) return none;
    FileErrorHelper scope(this);
    T* object = GetObject();
    if (object == nullptr) return none;
    return call(*object);
  }
};

// The ri_file delegate; Ref is Traits::Reference<ri_file, 1> (shared) or
// Traits::Reference<ri_file, 0> (owning).
template <class Ref>
class RIFileDelegate : public virtual FileObjDelegate<ri_file> {
 public:
  using holder_type = typename Ref::holder_type;

  explicit RIFileDelegate(holder_type object) : holder_(std::move(object)) {}
  ~RIFileDelegate() override = default;

  void Read(void* buffer, uint64_t size, uint64_t& count) override {
    count = 0;
    count = Forward<uint64_t>(0, [&](ri_file& t) {
      uint64_t n = 0;
      t.Read(buffer, size, n);
      return n;
    });
  }
  void LockShared(int64_t offset, int64_t length, bool wait) override {
    Forward(0, [&](ri_file& t) {
      t.LockShared(offset, length, wait);
      return 0;
    });
  }
  ri_file* GetObject() override { return Ref::Get(holder_); }
  void Rewind() override {
    Forward(0, [](ri_file& t) {
      t.Rewind();
      return 0;
    });
  }
  int64_t Size() override {
    return Forward<int64_t>(0, [](ri_file& t) { return t.Size(); });
  }
  int64_t Seek(int64_t position) override {
    return Forward<int64_t>(0, [&](ri_file& t) { return t.Seek(position); });
  }
  int64_t SeekRel(int64_t distance) override {
    return Forward<int64_t>(0, [&](ri_file& t) { return t.SeekRel(distance); });
  }
  int64_t SeekEnd(int64_t distance) override {
    return Forward<int64_t>(0, [&](ri_file& t) { return t.SeekEnd(distance); });
  }
  void Unlock(int64_t offset, int64_t length) override {
    Forward(0, [&](ri_file& t) {
      t.Unlock(offset, length);
      return 0;
    });
  }

 protected:
  holder_type holder_;
};

// The rio_file delegate; Ref is Traits::Reference<rio_file, 1> (shared) or
// Traits::Reference<rio_file, 0> (owning).
template <class Ref>
class RioFileDelegateTemplate : public virtual FileObjDelegate<rio_file> {
 public:
  using holder_type = typename Ref::holder_type;

  explicit RioFileDelegateTemplate(holder_type object) : holder_(std::move(object)) {}
  ~RioFileDelegateTemplate() override = default;

  void Rewind() override {
    Forward(0, [](rio_file& t) {
      t.Rewind();
      return 0;
    });
  }
  int64_t Size() override {
    return Forward<int64_t>(0, [](rio_file& t) { return t.Size(); });
  }
  int64_t Seek(int64_t position) override {
    return Forward<int64_t>(0, [&](rio_file& t) { return t.Seek(position); });
  }
  int64_t SeekRel(int64_t distance) override {
    return Forward<int64_t>(0, [&](rio_file& t) { return t.SeekRel(distance); });
  }
  int64_t SeekEnd(int64_t distance) override {
    return Forward<int64_t>(0, [&](rio_file& t) { return t.SeekEnd(distance); });
  }
  void Unlock(int64_t offset, int64_t length) override {
    Forward(0, [&](rio_file& t) {
      t.Unlock(offset, length);
      return 0;
    });
  }
  void Read(void* buffer, uint64_t size, uint64_t& count) override {
    count = 0;
    count = Forward<uint64_t>(0, [&](rio_file& t) {
      uint64_t n = 0;
      t.Read(buffer, size, n);
      return n;
    });
  }
  void Write(const void* data, uint64_t size, uint64_t& count) override {
    count = 0;
    count = Forward<uint64_t>(0, [&](rio_file& t) {
      uint64_t n = 0;
      t.Write(data, size, n);
      return n;
    });
  }
  void Flush() override {
    Forward(0, [](rio_file& t) {
      t.Flush();
      return 0;
    });
  }
  void LockShared(int64_t offset, int64_t length, bool wait) override {
    Forward(0, [&](rio_file& t) {
      t.LockShared(offset, length, wait);
      return 0;
    });
  }
  void Truncate(int64_t size) override {
    Forward(0, [&](rio_file& t) {
      t.Truncate(size);
      return 0;
    });
  }
  void LockExclusive(int64_t offset, int64_t length, bool wait) override {
    Forward(0, [&](rio_file& t) {
      t.LockExclusive(offset, length, wait);
      return 0;
    });
  }
  rio_file* GetObject() override { return Ref::Get(holder_); }

 protected:
  holder_type holder_;
};

}  // namespace FileManagement
