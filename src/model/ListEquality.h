#pragma once

#include <QList>

#include <memory>

namespace lumo {

// Lists of shared records are equal when they have the same length and, at
// every position, the element of `a` is equal to that of `b` (a's element
// decides, through its equal()). Order matters; a missing element equals only
// a missing element.
template<class T> bool isElementwiseEqual(const QList<std::shared_ptr<T>> &a, const QList<std::shared_ptr<T>> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (a[i] == b[i])
            continue;
        if (!a[i] || !b[i] || !a[i]->equal(*b[i]))
            return false;
    }
    return true;
}

} // namespace lumo
