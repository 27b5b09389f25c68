// The printer setup window on the offscreen platform, with the private CUPS's printers: what it
// shows for each configuration, what Apply and Reset write, and the question before unsaved
// changes are dropped.
#include "print/print_config.h"
#include "print/print_setup.h"
#include "print_test_support.h"
#include "runtime/translate.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTextDocumentFragment>
#include <QTimer>

#include <filesystem>
#include <functional>

using namespace solvanta::print;

namespace {

class SetupWindow : public ::testing::Test {
protected:
  void SetUp() override {
    print_test::UseCupsServer("CUPS_MAIN");
    configFile = print_test::UseFreshConfig();
    remoteShown = "Shared on " + print_test::CupsEnv().at("CUPS_NODEFAULT");
    remoteStored = "\\\\" + print_test::CupsEnv().at("CUPS_NODEFAULT") + "\\Shared";
  }

  // Replaces the window of an earlier Open, which also invalidates the widget pointers taken from
  // it. A failed assertion here ends Open alone, not the calling test.
  void Open() {
    window = std::make_unique<TPrintSetup>();
    window->show();
    combo = window->findChild<QComboBox*>("CmbSelectedPrinter");
    list = window->findChild<QListWidget*>("LBoxSharedPrinters");
    apply = window->findChild<QPushButton*>("BtnApply");
    reset = window->findChild<QPushButton*>("BtnReset");
    close = window->findChild<QPushButton*>("BtnClose");
    ASSERT_TRUE(combo && list && apply && reset && close);
  }

  std::vector<std::string> Checked() const {
    std::vector<std::string> names;
    for (int i = 0; i < list->count(); ++i)
      if (list->item(i)->checkState() == Qt::Checked)
        names.push_back(list->item(i)->text().toStdString());
    return names;
  }

  // Text that matches no item changes nothing and reports nothing, so the name must be given as
  // the window shows it.
  void SetChecked(const std::string& text, bool on) {
    for (int i = 0; i < list->count(); ++i)
      if (list->item(i)->text().toStdString() == text)
        list->item(i)->setCheckState(on ? Qt::Checked : Qt::Unchecked);
  }

  void Choose(const std::string& text) { combo->setCurrentText(QString::fromStdString(text)); }

  std::string HelpText() const {
    return QTextDocumentFragment::fromHtml(window->SelectedPrinterHelp())
        .toPlainText()
        .toStdString();
  }

  // Runs `act` and answers the message box it opens, if one comes, with `answer`; returns its
  // text. The answer is given from a timer that looks for the box for at most five seconds. A
  // question has No as its default button.
  std::string Answering(QMessageBox::StandardButton answer, const std::function<void()>& act,
                        bool question = true) {
    std::string text;
    QTimer poll;
    int rounds = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        poll.stop();
        text = box->text().toStdString();
        if (question) {
          EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
        }
        box->button(answer)->click();
      } else if (++rounds > 500) {
        poll.stop();
      }
    });
    poll.start(10);
    act();
    return text;
  }

  // Clicks Close and answers the question, if one comes, with `answer`; returns its text.
  std::string CloseAnswering(QMessageBox::StandardButton answer) {
    return Answering(answer, [this] { close->click(); });
  }

  std::string configFile, remoteShown, remoteStored;
  std::unique_ptr<TPrintSetup> window;
  QComboBox* combo = nullptr;
  QListWidget* list = nullptr;
  QPushButton *apply = nullptr, *reset = nullptr, *close = nullptr;
};

} // namespace

TEST_F(SetupWindow, WithoutConfigurationShowsTheDefaultPrinterAndEveryPrinterChecked) {
  Open();
  EXPECT_EQ(window->windowTitle().toStdString(), PRINT_SETUP_CAPTION);
  EXPECT_EQ(window->objectName().toStdString(), PRINT_SETUP_WINDOW_CLASS);
  // Taller than the first layout by the lines under the default printer's list.
  EXPECT_EQ(window->size(), QSize(453, 525));
  std::vector<std::string> entries;
  for (int i = 0; i < combo->count(); ++i)
    entries.push_back(combo->itemText(i).toStdString());
  EXPECT_EQ(entries, (std::vector<std::string>{"< none >", "LaserJet", "PdfQueue", "RawCapture",
                                               remoteShown}));
  EXPECT_EQ(combo->currentText().toStdString(), "PdfQueue");
  EXPECT_EQ(Checked(),
            (std::vector<std::string>{"LaserJet", "PdfQueue", "RawCapture", remoteShown}));
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_FALSE(reset->isEnabled());
  EXPECT_TRUE(close->isDefault());
  EXPECT_EQ(window->findChild<QLabel*>("LblSelectDefaultPrinter")->text().toStdString(),
            "Solvanta Remote Desktop / Webdesk Printer:");
  EXPECT_EQ(window->findChild<QLabel*>("LblSharedPrinters")->text().toStdString(),
            "Redirected Printers:");

  // What the default printer's choice means, with the state of the chosen printer. The state of
  // each printer stands beside it in both lists, the names themselves unchanged.
  // The private CUPS is shared with the tests that print at the same time: PdfQueue may be busy.
  const std::string rest = " The applications of the remote session print there unless they "
                           "choose another printer.";
  EXPECT_TRUE(HelpText() == "PdfQueue is idle." + rest ||
              HelpText() == "PdfQueue is printing." + rest)
      << HelpText();
  EXPECT_TRUE(window->findChild<QLabel*>("LblDefaultPrinterHelp")->isVisible());
  for (int i = 0; i < list->count(); ++i) {
    const std::string name = list->item(i)->text().toStdString();
    const std::string state = list->item(i)->data(Qt::UserRole + 7).toString().toStdString();
    EXPECT_FALSE(state.empty()) << name;
    if (name == "PdfQueue") {
      EXPECT_TRUE(state == "idle" || state == "printing") << state;
    }
    EXPECT_EQ(combo->itemData(i + 1, Qt::UserRole + 7).toString().toStdString(), state) << name;
  }

  // Nothing changed: Close closes at once.
  EXPECT_EQ(CloseAnswering(QMessageBox::No), "");
  EXPECT_FALSE(window->isVisible());
}

TEST_F(SetupWindow, ConfiguredSelections) {
  const struct {
    const char* config;
    const char* shown;
    std::vector<std::string> checked;
  } cases[] = {
      {"[CHANNEL_PLUGINS_PRINT]\nSelectedPrinter_Name=none\n", "< none >", {}},
      {"[CHANNEL_PLUGINS_PRINT]\nSelectedPrinter_Name=Gone\n[CHANNEL_PLUGINS_PRINT_LIST]\n",
       "< none >",
       {}},
      {"[CHANNEL_PLUGINS_PRINT]\nSelectedPrinter_Name=laserjet\n[CHANNEL_PLUGINS_PRINT_LIST]\n"
       "SharedPrinter0=RawCapture\nSharedPrinter1=Gone\n",
       "LaserJet",
       {"RawCapture"}},
  };
  for (const auto& c : cases) {
    print_test::WriteFile(configFile, c.config);
    Open();
    EXPECT_EQ(combo->currentText().toStdString(), c.shown) << c.config;
    // The help under the list says what the shown choice means.
    EXPECT_EQ(HelpText().rfind(std::string(c.shown) == "< none >"
                                   ? "< none >: the remote session gets no default printer"
                                   : std::string(c.shown) + " is ",
                               0),
              0u)
        << HelpText();
    if (std::string(c.config).find("_LIST") != std::string::npos) {
      EXPECT_EQ(Checked(), c.checked) << c.config;
    }
    EXPECT_TRUE(reset->isEnabled()) << c.config;
    EXPECT_FALSE(apply->isEnabled()) << c.config;
  }
  // A network printer configured in its UNC form is shown as name " on " server.
  print_test::WriteFile(configFile,
                        "[CHANNEL_PLUGINS_PRINT]\nSelectedPrinter_Name=" + remoteStored + "\n");
  Open();
  EXPECT_EQ(combo->currentText().toStdString(), remoteShown);
}

TEST_F(SetupWindow, ApplyWritesExactlyTheKeys) {
  // The [WS] section has nothing to do with printing and has to come through Apply untouched.
  print_test::WriteFile(configFile, "[WS]\nPort=6588\n");
  Open();
  Choose(remoteShown);
  SetChecked("RawCapture", false);
  EXPECT_TRUE(apply->isEnabled());
  QTest::mouseClick(apply, Qt::LeftButton);
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_TRUE(reset->isEnabled());

  // Loads the file again, so the checks see what was written and not what the window holds. The
  // default "?" tells a missing key from one stored as an empty string, as driver and port are.
  platform::TIniFile ini;
  LoadLocalServerIni(ini);
  EXPECT_STREQ(ini.GetValue("WS", "Port", ""), "6588");
  CSimpleIniA::TNamesDepend keys;
  ini.GetAllKeys(CFG_SECTION_PRINT, keys);
  EXPECT_EQ(keys.size(), 3u);
  EXPECT_EQ(ini.GetValue(CFG_SECTION_PRINT, CFG_SELECTED_NAME, "?"), remoteStored);
  EXPECT_STREQ(ini.GetValue(CFG_SECTION_PRINT, CFG_SELECTED_DRIVER, "?"), "");
  EXPECT_STREQ(ini.GetValue(CFG_SECTION_PRINT, CFG_SELECTED_PORT, "?"), "");
  EXPECT_EQ(Cfg_GetSharedPrinters(),
            (std::vector<std::string>{"LaserJet", "PdfQueue", remoteStored}));
  ini.GetAllKeys(CFG_SECTION_PRINT_LIST, keys);
  EXPECT_EQ(keys.size(), 3u);

  // "< none >" and no printer checked.
  Choose("< none >");
  for (const std::string name : {"LaserJet", "PdfQueue"})
    SetChecked(name, false);
  SetChecked(remoteShown, false);
  QTest::mouseClick(apply, Qt::LeftButton);
  // Choosing no printer is stored as "none", which differs from an absent configuration: that
  // reads back as an empty record.
  EXPECT_EQ(Cfg_GetSelectedPrinter(), (TPrinterRecord{"none", "", ""}));
  EXPECT_EQ(Cfg_GetSharedPrinters(), std::vector<std::string>{});
}

TEST_F(SetupWindow, ResetThenApplyClearsBothSections) {
  print_test::WriteFile(configFile,
                        "[WS]\nPort=6588\n[CHANNEL_PLUGINS_PRINT]\n"
                        "SelectedPrinter_Name=LaserJet\n[CHANNEL_PLUGINS_PRINT_LIST]\n");
  Open();
  QTest::mouseClick(reset, Qt::LeftButton);
  // Reset so far only marks the window and shows the unconfigured state, PdfQueue and four checked
  // printers.
  EXPECT_TRUE(window->MustReset());
  EXPECT_FALSE(reset->isEnabled());
  EXPECT_TRUE(apply->isEnabled());
  EXPECT_EQ(combo->currentText().toStdString(), "PdfQueue");
  EXPECT_EQ(Checked().size(), 4u);
  // Nothing is written before Apply.
  EXPECT_EQ(Cfg_GetSelectedPrinter().Name, "LaserJet");
  QTest::mouseClick(apply, Qt::LeftButton);
  platform::TIniFile ini;
  LoadLocalServerIni(ini);
  // GetSectionSize gives -1 for an absent section and 0 for one without keys, so a value below
  // zero proves that the sections are gone, not just emptied.
  EXPECT_LT(ini.GetSectionSize(CFG_SECTION_PRINT), 0);
  EXPECT_LT(ini.GetSectionSize(CFG_SECTION_PRINT_LIST), 0);
  EXPECT_STREQ(ini.GetValue("WS", "Port", ""), "6588");

  // Reset, then a change, then Apply: the shown state is saved instead.
  QTest::mouseClick(reset, Qt::LeftButton);
  Choose("RawCapture");
  EXPECT_FALSE(window->MustReset());
  QTest::mouseClick(apply, Qt::LeftButton);
  EXPECT_EQ(Cfg_GetSelectedPrinter().Name, "RawCapture");
  EXPECT_EQ(Cfg_GetSharedPrinters()->size(), 4u);
}

// In German: the caption, labels, buttons, the "none" entry, the help and the question; the
// German "none" entry is still stored as "none".
TEST_F(SetupWindow, SpeaksGermanAndStoresTheSameKeys) {
  struct TEnglishAgain {
    ~TEnglishAgain() { tolvik::SetUserLanguage(tolvik::TLanguage::English); }
  } english;
  tolvik::SetUserLanguage(tolvik::TLanguage::German);
  Open();
  EXPECT_EQ(window->windowTitle().toStdString(),
            "Solvanta - Virtueller Kanal-Server - Druckereinrichtung");
  EXPECT_EQ(window->findChild<QLabel*>("LblSelectDefaultPrinter")->text().toStdString(),
            "Drucker für Solvanta Remote Desktop / Webdesk:");
  EXPECT_EQ(window->findChild<QLabel*>("LblSharedPrinters")->text().toStdString(),
            "Umgeleitete Drucker:");
  EXPECT_EQ(reset->text().toStdString(), "Zurücksetzen");
  EXPECT_EQ(apply->text().toStdString(), "Übernehmen");
  EXPECT_EQ(close->text().toStdString(), "Schließen");
  EXPECT_EQ(combo->itemText(0).toStdString(), "< keiner >");
  const std::string rest = " Die Anwendungen der entfernten Sitzung drucken dort, sofern sie "
                           "keinen anderen Drucker wählen.";
  EXPECT_TRUE(HelpText() == "PdfQueue: bereit." + rest || HelpText() == "PdfQueue: druckt." + rest)
      << HelpText();

  combo->setCurrentIndex(0);
  EXPECT_EQ(HelpText().rfind("< keiner >: Die entfernte Sitzung erhält", 0), 0u) << HelpText();
  EXPECT_EQ(CloseAnswering(QMessageBox::No), "Möchten Sie die Änderungen wirklich verwerfen?");
  apply->click();
  EXPECT_EQ(Cfg_GetSelectedPrinter(), (TPrinterRecord{"none", "", ""}));
  EXPECT_EQ(CloseAnswering(QMessageBox::No), ""); // saved: no question
}

TEST_F(SetupWindow, CloseWithUnsavedChangesAsks) {
  Open();
  // LaserJet differs from the PdfQueue shown at first, which makes the unsaved change. Answering
  // No must leave the window, the choice and Apply as they were, so the second Close asks again.
  Choose("LaserJet");
  EXPECT_EQ(CloseAnswering(QMessageBox::No), PRINT_SETUP_DISCARD_QUESTION);
  EXPECT_TRUE(window->isVisible());
  EXPECT_TRUE(apply->isEnabled());
  EXPECT_EQ(combo->currentText().toStdString(), "LaserJet");
  EXPECT_EQ(CloseAnswering(QMessageBox::Yes), PRINT_SETUP_DISCARD_QUESTION);
  EXPECT_FALSE(window->isVisible());
  // Yes drops the change without writing it, so the selection still reads back as an empty record.
  EXPECT_EQ(Cfg_GetSelectedPrinter(), TPrinterRecord{});
}

// Escape and the window's close box drop unsaved changes only after the same question as Close.
TEST_F(SetupWindow, EscapeAndTheCloseBoxAskLikeClose) {
  const struct {
    const char* what;
    std::function<void(TPrintSetup&)> close;
  } ways[] = {
      {"Escape", [](TPrintSetup& w) { QTest::keyClick(&w, Qt::Key_Escape); }},
      {"the close box", [](TPrintSetup& w) { w.close(); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    Open();
    SetChecked("RawCapture", false);
    EXPECT_EQ(Answering(QMessageBox::No, [&] { way.close(*window); }),
              PRINT_SETUP_DISCARD_QUESTION);
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(apply->isEnabled());
    EXPECT_EQ(Answering(QMessageBox::Yes, [&] { way.close(*window); }),
              PRINT_SETUP_DISCARD_QUESTION);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(Cfg_GetSharedPrinters(), std::nullopt) << "nothing written";

    // Without changes it closes at once.
    Open();
    EXPECT_EQ(Answering(QMessageBox::No, [&] { way.close(*window); }), "");
    EXPECT_FALSE(window->isVisible());
  }
}

// An Apply that cannot write says so and keeps the changes unsaved: Apply stays enabled, Close
// still asks, and the next Apply writes them.
TEST_F(SetupWindow, ApplyThatCannotWriteKeepsTheChanges) {
  Open();
  Choose("LaserJet");
  SetChecked("RawCapture", false);
  // The file is written through a temporary beside it; a folder in its place cannot be written.
  std::filesystem::create_directories(configFile + ".tmp");
  const std::string error = Answering(
      QMessageBox::Ok, [this] { QTest::mouseClick(apply, Qt::LeftButton); }, false);
  EXPECT_NE(error.find("Cannot write"), std::string::npos) << error;
  EXPECT_TRUE(apply->isEnabled());
  EXPECT_FALSE(reset->isEnabled());
  EXPECT_EQ(combo->currentText().toStdString(), "LaserJet");
  EXPECT_EQ(Checked(), (std::vector<std::string>{"LaserJet", "PdfQueue", remoteShown}));
  EXPECT_EQ(Cfg_GetSelectedPrinter(), TPrinterRecord{});

  std::filesystem::remove_all(configFile + ".tmp");
  QTest::mouseClick(apply, Qt::LeftButton);
  EXPECT_FALSE(apply->isEnabled());
  EXPECT_TRUE(reset->isEnabled());
  EXPECT_EQ(Cfg_GetSelectedPrinter().Name, "LaserJet");
  EXPECT_EQ(Cfg_GetSharedPrinters(),
            (std::vector<std::string>{"LaserJet", "PdfQueue", remoteStored}));
  EXPECT_EQ(CloseAnswering(QMessageBox::No), "");
}

// The help under the default printer's list: its lead-in, then the chosen printer's name in bold.
TEST_F(SetupWindow, HelpNamesTheChosenPrinterInBold) {
  Open();
  Choose("RawCapture");
  const QString shown = window->findChild<QLabel*>("LblDefaultPrinterHelp")->text();
  EXPECT_TRUE(shown.contains("<b>RawCapture</b>")) << shown.toStdString();
  EXPECT_EQ(QTextDocumentFragment::fromHtml(shown).toPlainText().toStdString().rfind(
                "The default printer of the remote desktop session. RawCapture is ", 0),
            0u)
      << shown.toStdString();
  Choose("< none >");
  EXPECT_EQ(
      QTextDocumentFragment::fromHtml(window->findChild<QLabel*>("LblDefaultPrinterHelp")->text())
          .toPlainText()
          .toStdString()
          .rfind("The default printer of the remote desktop session. < none >: ", 0),
      0u);
}
