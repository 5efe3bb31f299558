// Objects that keep their values in the shared settings store: the store is
// served by the settings module "dvSet.dll" in the "%DVROOTX64%" folder
// (dvSettingsModule.h), and a CSettingsClient reaches it through a settings
// manager that it creates from there at its first need and keeps until it
// is destroyed. The same two virtual operations write the values to an
// archive or, with a null archive, to the store.
#pragma once
#include "dvSerializable.h"
#include "dvSettingsModule.h"

namespace dvLib {

class CSettingsClient : public CSerializableBase {
    DV_DECLARE_ALLOCATORS();

public:
    CSettingsClient();
    // Releases the settings manager.
    virtual ~CSettingsClient();

    // WriteSettings (archive, NULL, 0): true when it answers 0.
    bool Save(CArchive& archive) override;
    // ReadSettings (archive, NULL, 0). Always true: a failure is only traced,
    // and the object keeps the values it had.
    bool Load(CArchive& archive) override;
    using CSerializableBase::Load;
    using CSerializableBase::Save;

    // The object's values to the archive or, when it is null, to the store
    // through settings. 0 is success. argument is the caller's, passed on.
    virtual HRESULT WriteSettings(CArchive* archive, ISettingsManager* settings, ULONG_PTR argument) = 0;
    virtual HRESULT ReadSettings(CArchive* archive, ISettingsManager* settings, ULONG_PTR argument) = 0;
    // The settings manager, created on the first call that finds none; no
    // reference added. Null while it cannot be created.
    virtual ISettingsManager* GetSettingsManager();

    // ReadSettings or WriteSettings (NULL, manager, argument) under the
    // object's lock; 1 when there is no settings manager (the next call
    // tries again), else what they answered.
    HRESULT LoadFromSettings(ULONG_PTR argument);
    HRESULT SaveToSettings(ULONG_PTR argument);

private:
    CSettingsClient(const CSettingsClient&) = delete;
    CSettingsClient& operator=(const CSettingsClient&) = delete;

    ISettingsManager* m_pSettingsManager;
};

// The shared components' version: the string "Version" of
// HKEY_LOCAL_MACHINE <isolation root>\Druvan in the library's own registry
// view. False when the process is not isolated or there is no such string;
// version is then left as it was.
bool GetDruvanVersion(CStringW& version);

} // namespace dvLib
