#include "app/UploadRecordList.h"

#include "model/settings/PreferenceManager.h"

namespace lumo {

UploadRecordList::UploadRecordList(PreferenceManager &preferences)
    : m_preferences(preferences)
{
}

UploadRecordList &UploadRecordList::shared()
{
    static UploadRecordList *list = new UploadRecordList(sharedPreferenceManager()); // never released
    return *list;
}

void UploadRecordList::load()
{
    m_records = m_preferences.uploadRecords();
}

void UploadRecordList::append(UploadRecordPtr record)
{
    if (!record)
        return;
    m_records << std::move(record);
    save();
}

void UploadRecordList::save()
{
    m_preferences.setUploadRecords(m_records);
}

} // namespace lumo
