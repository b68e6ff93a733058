#pragma once

#include "model/settings/UploadRecord.h"

#include <QList>

namespace lumo {

class PreferenceManager;

// The run's list of upload records. It is read from the settings at launch
// and stored again whenever a record is added (the user defaults coalesce
// the writes), so a crash or a forced end keeps the records of the run.
// Main thread only.
class UploadRecordList
{
public:
    explicit UploadRecordList(PreferenceManager &preferences);

    // The program's list, over the program's settings store.
    static UploadRecordList &shared();

    QList<UploadRecordPtr> records() const { return m_records; }
    // Replaces the list with the stored records.
    void load();
    void append(UploadRecordPtr record);
    // Stores the list through the settings store.
    void save();

private:
    PreferenceManager &m_preferences;
    QList<UploadRecordPtr> m_records;
};

} // namespace lumo
