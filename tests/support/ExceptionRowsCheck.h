#pragma once

#include "ExceptionRows.h"

#include <gtest/gtest.h>

#include <typeinfo>
#include <vector>

namespace Qor::Test {

// What every class of every family must do: its display name through name() and what(), its
// qualified className(), clone and rethrow keeping the dynamic class, message and key, a
// handler for its base catching it, and assignment copying every field.
inline void checkExceptionRows(const std::vector<ExceptionRow>& rows)
{
    for (const ExceptionRow& row : rows) {
        SCOPED_TRACE(row.className);
        std::unique_ptr<Exception> e = row.make();
        EXPECT_STREQ(e->name(), row.displayName.c_str());
        EXPECT_STREQ(e->what(), row.displayName.c_str());
        EXPECT_EQ(std::string(e->className()), row.className);
        EXPECT_EQ(e->message(), "m");
        EXPECT_EQ(e->key(), "k");
        EXPECT_EQ(e->code(), 0);

        std::unique_ptr<Exception> copy(e->clone());
        const Exception& copia = *copy;
        const Exception& original = *e;
        EXPECT_EQ(typeid(copia), typeid(original));
        EXPECT_EQ(copy->message(), "m");
        EXPECT_EQ(copy->key(), "k");

        EXPECT_TRUE(row.caughtAsSelf(*e)) << "rethrow lost the dynamic class";
        EXPECT_TRUE(row.caughtAsBase(*e)) << "not caught as " << row.baseName;
        EXPECT_TRUE(row.assignsEveryField()) << "assignment kept a field of the target";
    }
}

} // namespace Qor::Test
