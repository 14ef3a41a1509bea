#include "Settings.h"
#include "SettingsFile.h"

#include <QDir>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

// What the window writes, kestroconvert must read the same: one reader
// serves both, and it must undo every quote and escape the window's ini
// writer puts in.
TEST(StoredSettings, WhatTheWindowSavesBothProgramsReadAlike) {
  const char* folders[] = {
      "/home/ann/Videos/out",
      "/media/a, b; c/out",       // list and comment separators
      "  /spaces around  ",       // kept as they are
      "/with \"quotes\" and \\ back",
      "/x=y/[Main]/#not a comment",
      "/Vidéos/日本語/Ünïcödé",
      "/tab\there",
  };
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    QTemporaryDir app;
    ASSERT_TRUE(app.isValid());
    TSettings saved;
    saved.FilePath = app.path() + "/conf.ini";
    saved.Output = QString::fromUtf8(folder);
    saved.SameFolder = true;
    saved.Format = "MP4 H.264 + AAC (*.mp4)";
    saved.Jobs = 3;
    saved.MaxSize = "8M";
    saved.Width = 1024;
    saved.Height = 700;
    saved.Columns = {320, 90, 200};
    ASSERT_TRUE(saved.Save());

    const kestro::TStoredSettings read = kestro::ReadStoredSettings(app.path().toStdString());
    EXPECT_EQ(read.FilePath, saved.FilePath.toStdString());
    EXPECT_EQ(read.Output, std::string(folder));
    EXPECT_EQ(QSettings(saved.FilePath, QSettings::IniFormat).value("Main/strOutput").toString(),
              saved.Output)
        << "the window's own writer reads it back as written";
    EXPECT_TRUE(read.SameFolder);
    EXPECT_EQ(read.Format, saved.Format.toStdString());
    EXPECT_EQ(read.Jobs, 3);
    EXPECT_EQ(read.MaxSize, "8M");
    EXPECT_EQ(read.Width, 1024);
    EXPECT_EQ(read.Height, 700);
    EXPECT_EQ(read.Columns, (std::vector<int>{320, 90, 200}));

    TSettings loaded;
    loaded.Load(app.path());
    EXPECT_EQ(loaded.Output, saved.Output);
    EXPECT_EQ(loaded.Columns, saved.Columns);
  }
}
