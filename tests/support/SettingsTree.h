#pragma once

#include <gtest/gtest.h>

#include "cleanup/CleanupPass.h"
#include "cleanup/ProductWords.h"
#include "tests/support/TestStore.h"

namespace volmarin::testing {

inline Text Base(TextView relative) {
  Text path(BasePath);
  path += relative;
  return path;
}

// A complete set of the product's settings, with neighbours that no option
// may touch: a sibling key, a value on the product's own key, another product.
inline void SeedCompleteSettings(TestStore& store) {
  for (TextView key : {u"Bars\\Main\\Layout", u"Bars\\Tools", u"State", u"Sites\\Alpha\\Folders",
                       u"Sites\\beta", u"Settings", u"Other"}) {
    ASSERT_TRUE(store.CreateKey(Base(key)));
  }
  ASSERT_TRUE(store.CreateKey(u"Software\\Kavrent Apps\\Other product"));
  ASSERT_TRUE(store.SetValue(u"Software\\Kavrent Apps\\Other product", u"Width", DwordValue(3)));
  ASSERT_TRUE(store.SetValue(Base(u""), u"Version", StringValue(u"4.2")));
  ASSERT_TRUE(store.SetValue(Base(u"Other"), u"Width", DwordValue(5)));
  ASSERT_TRUE(store.SetValue(Base(u"Bars\\Tools"), u"Visible", DwordValue(1)));
  ASSERT_TRUE(store.SetValue(Base(u"State"), u"Maximized", DwordValue(1)));
  for (TextView name :
       {u"", u"Width", u"theme", u"UserN", u"UserP", u"Username", u"MainLogDir", u"MainLogDir2"}) {
    ASSERT_TRUE(store.SetValue(Text(SettingsPath), name, StringValue(u"x")));
  }
}

// What a pass with every option checked writes over the complete settings.
inline std::vector<Text> CompleteSettingsLines() {
  const Text deleted(DeletedPrefix);
  return {
      deleted + Base(u"Bars\\Main\\Layout"),
      deleted + Base(u"Bars\\Main"),
      deleted + Base(u"Bars\\Tools"),
      deleted + Base(u"Bars"),
      deleted,  // the unnamed default value
      deleted + u"theme",
      deleted + u"Width",
      deleted + Base(u"State"),
      deleted + Base(u"Sites\\Alpha\\Folders"),
      deleted + Base(u"Sites\\Alpha"),
      deleted + Base(u"Sites\\beta"),
      deleted + Base(u"Sites"),
      deleted + u"MainLogDir",
      deleted + u"UserP",
      deleted + u"UserN",
  };
}

}  // namespace volmarin::testing
