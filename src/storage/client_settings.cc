// The settings store of a storage client.
#include "storage/client_settings.h"

namespace QStorage {

Settings SettingsStorage::Get() const {
  MutexHold hold(mutex_);
  return settings_;
}

void SettingsStorage::Set(const Settings& settings) {
  MutexHold hold(mutex_);
  settings_ = settings;
}

SettingsGetter MakeSettingsGetter(const std::shared_ptr<SettingsStorage>& storage) {
  return [storage] { return storage->Get(); };
}

}  // namespace QStorage
