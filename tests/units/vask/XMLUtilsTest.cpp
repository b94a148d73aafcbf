#include "XMLUtils.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

namespace fs = std::filesystem;

class IniXMLFile : public ::testing::Test {
 protected:
  testsupport::TempDir dir;
  std::string file = (dir.Path() / "settings.xml").string();
};

TEST_F(IniXMLFile, WritesNothingWithoutChangesAndAConfDocumentAfterOne) {
  {
    TIniXMLFile ini(file);
    EXPECT_EQ(ini.ReadString("a", "b", "x"), "x");
  }
  EXPECT_FALSE(fs::exists(file));
  {
    TIniXMLFile ini(file);
    ini.WriteString("database\\backup", "path", "/b");
  }
  const std::string text = testsupport::ReadFile(file);
  EXPECT_NE(text.find("<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>"), std::string::npos) << text;
  EXPECT_NE(text.find("<conf>"), std::string::npos) << text;
  TIniXMLFile back(file);
  EXPECT_EQ(back.ReadString("database\\backup", "path", ""), "/b");
  EXPECT_EQ(back.ReadString("\\\\database\\backup", "path", ""), "/b");  // leading backslashes are ignored
  EXPECT_FALSE(back.SectionExists("database"));                          // holds only a child element
  EXPECT_TRUE(back.SectionExists("database\\backup"));
}

TEST_F(IniXMLFile, ReadStringTrimsExceptTheDefaultOfAMissingSection) {
  auto ini = TIniXMLFile::CreateFromXML("<conf><s k=\"  v  \"/></conf>");
  EXPECT_EQ(ini->ReadString("s", "k", ""), "v");
  EXPECT_EQ(ini->ReadString("s", "k", "", false), "  v  ");
  EXPECT_EQ(ini->ReadString("s", "missing", " d "), "d");
  EXPECT_EQ(ini->ReadString("nosection", "k", " d "), " d ");
  EXPECT_FALSE(ini->Modified());  // reads create nothing
}

TEST_F(IniXMLFile, TypedValuesUseTheirTextForms) {
  TIniXMLFile ini;
  ini.WriteBool("s", "b", true);
  ini.WriteInteger("s", "i", -42);
  ini.WriteInt64("s", "l", 1LL << 40);
  ini.WriteFloat("s", "f", 1.5);
  ini.WriteDateTime("s", "dt", EncodeDate(2024, 3, 5) + EncodeTime(7, 8, 9, 10));
  ini.WriteDateTime("s", "zero", 0);
  ini.WriteDateTime("s", "neg", -1.5);
  ini.WriteDateTimeEx("s", "negok", -1.5, true);
  ini.WriteDate("s", "d", EncodeDate(2024, 3, 5) + 0.5);
  ini.WriteTime("s", "t", EncodeTime(7, 8, 9, 10));
  ini.WriteTimeEx("s", "tneg", -EncodeTime(1, 0, 0, 0), true);
  struct Case {
    const char* key;
    const char* text;
  } cases[] = {{"b", "1"},
               {"i", "-42"},
               {"l", "1099511627776"},
               {"f", "1.5"},
               {"dt", "2024-03-05T07:08:09.010"},
               {"zero", "1899-12-30T00:00:00.000"},
               {"neg", ""},
               {"d", "2024-03-05"},
               {"t", "07:08:09.010"},
               {"tneg", "-01:00:00.000"}};
  for (const auto& c : cases) EXPECT_EQ(ini.ReadString("s", c.key, "?", false), c.text) << c.key;
  EXPECT_FALSE(ini.ReadString("s", "negok", "").empty());

  EXPECT_TRUE(ini.ReadBool("s", "b", false));
  EXPECT_EQ(ini.ReadInteger("s", "i", 0), -42);
  EXPECT_EQ(ini.ReadInt64("s", "l", 0), 1LL << 40);
  EXPECT_EQ(ini.ReadFloat("s", "f", 0), 1.5);
  EXPECT_EQ(ini.ReadDateTime("s", "neg", 7), 7);  // written empty, read as the default
  EXPECT_EQ(ini.ReadDate("s", "dt", 0), EncodeDate(2024, 3, 5));
  EXPECT_NEAR(ini.ReadTime("s", "tneg", 0), -EncodeTime(1, 0, 0, 0), 1e-9);
}

TEST_F(IniXMLFile, UnconvertibleValuesGiveTheDefault) {
  auto ini = TIniXMLFile::CreateFromXML(
      "<conf><s b=\"true\" i=\"12a\" f=\"x\" d1=\"2024-03-05\" d2=\"07:08:09\" d3=\"07:08\" "
      "d4=\"2024-02-30\"/></conf>");
  EXPECT_FALSE(ini->ReadBool("s", "b", false));
  EXPECT_TRUE(ini->ReadBool("s", "b", true));
  EXPECT_EQ(ini->ReadInteger("s", "i", 9), 9);
  EXPECT_EQ(ini->ReadFloat("s", "f", 2.5), 2.5);
  EXPECT_EQ(ini->ReadDateTime("s", "d1", -1), EncodeDate(2024, 3, 5));
  EXPECT_NEAR(ini->ReadDateTime("s", "d2", -1), EncodeTime(7, 8, 9, 0), 1e-9);
  EXPECT_EQ(ini->ReadDateTime("s", "d3", -1), -1);
  EXPECT_EQ(ini->ReadDateTime("s", "d4", -1), -1);
}

TEST_F(IniXMLFile, StructureOperations) {
  auto ini = TIniXMLFile::CreateFromXML("<conf><httpServer port=\"1\" empty=\"\" altPort=\"2\"/><x><y/></x></conf>");
  EXPECT_EQ(ini->ReadSection("httpServer"), (std::vector<std::string>{"port", "empty", "altPort"}));
  EXPECT_EQ(ini->ReadSectionValues("httpServer"), (std::vector<std::string>{"port=1", "altPort=2"}));
  EXPECT_EQ(ini->ReadSections(), (std::vector<std::string>{"httpServer", "x"}));
  EXPECT_EQ(ini->ReadSections("x"), (std::vector<std::string>{"y"}));
  EXPECT_TRUE(ini->ValueExists("httpServer", "PORT"));
  EXPECT_EQ(ini->ReadInteger("httpServer", "PORT", 5), 5);
  ini->DeleteKey("httpServer", "port");
  EXPECT_FALSE(ini->ValueExists("httpServer", "port"));
  ini->EraseSection("x");
  EXPECT_EQ(ini->ReadSections(), (std::vector<std::string>{"httpServer"}));
  ini->SetRootKey("httpServer");
  EXPECT_EQ(ini->ReadInteger("", "altPort", 0), 2);
  EXPECT_THROW(ini->WriteString("bad name", "k", "v"), std::invalid_argument);
  EXPECT_THROW(ini->WriteString("s", "1k", "v"), std::invalid_argument);
}

TEST_F(IniXMLFile, DataAndCDataSections) {
  TIniXMLFile ini;
  ini.WriteData("a\\script", "select 1 < 2", true);
  ini.WriteData("plain", "text", false);
  EXPECT_EQ(ini.ReadData("a\\script", ""), "select 1 < 2");
  EXPECT_EQ(ini.ReadData("missing", "d"), "d");
  EXPECT_NE(ini.AsString().find("<![CDATA[select 1 < 2]]>"), std::string::npos);
}

TEST_F(IniXMLFile, KeepsAForeignRootAndUnknownContentWhenSaving) {
  testsupport::WriteFile(file, "<?xml version=\"1.0\"?>\n<settings><keep a=\"1\"><!-- note --></keep></settings>");
  {
    TIniXMLFile ini(file);
    ini.WriteInteger("new", "k", 3);
  }
  const std::string text = testsupport::ReadFile(file);
  EXPECT_NE(text.find("<settings>"), std::string::npos) << text;
  EXPECT_NE(text.find("<keep a=\"1\">"), std::string::npos) << text;
  EXPECT_NE(text.find("<!-- note -->"), std::string::npos) << text;
  EXPECT_NE(text.find("<new k=\"3\""), std::string::npos) << text;
}

TEST_F(IniXMLFile, SaveToFileWritesOnlyChanges) {
  TIniXMLFile ini;
  ini.SetSaveOnFree(false);
  ini.SaveToFile(file);
  EXPECT_FALSE(fs::exists(file));
  ini.WriteString("s", "k", "v");
  ini.SaveToFile(file);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(ini.Modified());
}

TEST_F(IniXMLFile, AFailedWriteKeepsTheChangesPendingAndReportsIt) {
  TIniXMLFile ini((dir.Path() / "missing-folder" / "s.xml").string());
  ini.SetSaveOnFree(false);
  ini.WriteString("s", "k", "v");
  EXPECT_THROW(ini.UpdateFile(), std::runtime_error);
  EXPECT_TRUE(ini.Modified());
  fs::create_directories(dir.Path() / "missing-folder");
  ini.UpdateFile();
  EXPECT_FALSE(ini.Modified());
}

TEST_F(IniXMLFile, MalformedFileFailsConstruction) {
  testsupport::WriteFile(file, "<conf><unclosed></conf>");
  EXPECT_THROW(TIniXMLFile ini(file), std::runtime_error);
}

}  // namespace
