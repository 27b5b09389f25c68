// solvanta-print's texts for people: one name per printer, papers with their sizes, resolutions
// that are known, lists wrapped to the width, and a reason for a missing link that matches what
// the channel library reported and where the address points.
#include "print/messages.h"
#include "tools/print_client_output.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

using namespace solvanta::print_client;
using namespace solvanta::print;

namespace {

TEST(PrintClientOutput, ANetworkPrinterHasOneNameEverywhere) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"\\\\127.0.0.1:53887\\Shared", "Shared on 127.0.0.1:53887"},
      {"\\\\srv01\\Laser", "Laser on srv01"},
      {"Laser on srv01", "Laser on srv01"},
      {"PdfQueue", "PdfQueue"},
      {"\\\\srv01", "\\\\srv01"}, // a server alone is no printer name: shown as it is
      {"", ""}};
  for (const auto& [name, shown] : cases)
    EXPECT_EQ(DisplayPrinterName(name), shown) << name;

  // The details and the settings use it as the printers list does; JSON keeps the name as sent.
  TPrintChannelInfoResponse info;
  info.ActivePrinter.Name = "\\\\srv01\\Laser";
  info.Printers.push_back(info.ActivePrinter);
  std::ostringstream text, json;
  ShowInfo(text, info, false);
  ShowInfo(json, info, true);
  EXPECT_EQ(text.str().rfind("Default printer: Laser on srv01\n\nLaser on srv01\n", 0), 0u)
      << text.str();
  EXPECT_NE(json.str().find(R"("name":"\\\\srv01\\Laser")"), std::string::npos) << json.str();
  TPrinterSettings settings;
  settings.ActivePrinter.Name = "\\\\srv01\\Laser";
  std::ostringstream shown;
  ShowSettings(shown, settings, false);
  EXPECT_EQ(shown.str().rfind("Printer:     Laser on srv01\n", 0), 0u) << shown.str();
}

TEST(PrintClientOutput, PapersShowTheirSizeWhenTheirCodeIsKnown) {
  const std::vector<std::pair<TPageSize, std::string>> cases{
      {{"A4", 9}, "A4 (210 \u00d7 297 mm)"},
      {{"US Letter", 1}, "US Letter (8.5 \u00d7 11 in)"},
      {{"Envelope #10", 20}, "Envelope #10 (4.125 \u00d7 9.5 in)"},
      {{"", 11}, "A5 (148 \u00d7 210 mm)"}, // unnamed, but its code names it
      {{"Custom 100x100mm", 256}, "Custom 100x100mm"},
      {{"Roll", 0}, "Roll"},
      {{"", 0}, ""},
      {{"", 256}, ""}};
  for (const auto& [paper, shown] : cases)
    EXPECT_EQ(PaperText(paper), shown) << paper.Name << " " << paper.Code;
}

// What is unknown or empty is left out rather than shown as 0x0 or (unnamed); the papers wrap.
TEST(PrintClientOutput, DetailsLeaveOutWhatIsUnknownAndWrapTheirLists) {
  TPrinterInfo raw;
  raw.Name = "RawCapture";
  raw.Driver = "Local Raw Printer";
  raw.PageSize = {"", 0};
  TPrinterInfo laser;
  laser.Name = "LaserJet";
  laser.Driver = "HP LaserJet";
  laser.Port = "ipp://printer/ipp/print";
  laser.DPI = {600, 600};
  laser.DPIs = {{300, 300}, {600, 600}, {0, 0}};
  laser.PageSize = {"A4", 9};
  for (int i = 0; i < 6; ++i) {
    laser.PageSizes.push_back({"A4", 9});
    laser.PageSizes.push_back({"US Letter", 1});
  }
  laser.PageSizes.push_back({"", 0});
  TPrintChannelInfoResponse info;
  info.Printers = {raw, laser};
  std::ostringstream out;
  ShowInfo(out, info, false, 60);
  EXPECT_EQ(out.str(), "Default printer: (none)\n"
                       "\n"
                       "RawCapture\n"
                       "  driver:      Local Raw Printer\n"
                       "\n"
                       "LaserJet\n"
                       "  driver:      HP LaserJet\n"
                       "  port:        ipp://printer/ipp/print\n"
                       "  resolution:  600\u00d7600 dpi\n"
                       "  resolutions: 300\u00d7300, 600\u00d7600 dpi\n"
                       "  paper:       A4 (210 \u00d7 297 mm)\n"
                       "  papers:      A4 (210 \u00d7 297 mm), US Letter (8.5 \u00d7 11 in),\n"
                       "               A4 (210 \u00d7 297 mm), US Letter (8.5 \u00d7 11 in),\n"
                       "               A4 (210 \u00d7 297 mm), US Letter (8.5 \u00d7 11 in),\n"
                       "               A4 (210 \u00d7 297 mm), US Letter (8.5 \u00d7 11 in),\n"
                       "               A4 (210 \u00d7 297 mm), US Letter (8.5 \u00d7 11 in),\n"
                       "               A4 (210 \u00d7 297 mm), US Letter (8.5 \u00d7 11 in)\n"
                       "\n");
  // No line is wider than the width (× counts as one column).
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) {
    std::size_t columns = 0;
    for (unsigned char c : line)
      columns += (c & 0xC0) != 0x80;
    EXPECT_LE(columns, 60u) << line;
  }

  // The settings: a resolution of 0x0 and paper 0 are not shown.
  TPrinterSettings settings;
  settings.ActivePrinter.Name = "RawCapture";
  std::ostringstream plain;
  ShowSettings(plain, settings, false);
  EXPECT_EQ(plain.str().find("Resolution"), std::string::npos) << plain.str();
  EXPECT_EQ(plain.str().find("Paper"), std::string::npos) << plain.str();
  settings.DPI_X = settings.DPI_Y = 300;
  settings.PageSize = 9;
  std::ostringstream known;
  ShowSettings(known, settings, false);
  EXPECT_NE(known.str().find("Resolution:  300\u00d7300 dpi\n"), std::string::npos) << known.str();
  EXPECT_NE(known.str().find("Paper:       A4 (210 \u00d7 297 mm)\n"), std::string::npos)
      << known.str();
  // JSON keeps every raw value.
  std::ostringstream json;
  ShowSettings(json, TPrinterSettings{}, true);
  EXPECT_NE(json.str().find(R"("resolution":{"x":0,"y":0})"), std::string::npos) << json.str();
  EXPECT_NE(json.str().find(R"("paper":0)"), std::string::npos) << json.str();
}

// Which of the link's ends failed follows from what the library reported and where the address
// points; the next step named is the one that helps there, and no secret is shown.
TEST(PrintClientOutput, ANoLinkTextNamesTheEndThatFailedAndTheNextStep) {
  const std::string agent = "ws://127.0.0.1:6588/?agentsecret=" + std::string(64, 'a');
  const std::string gateway = "http://127.0.0.1:7880/?secret=" + std::string(64, 'b');
  struct TCase {
    TNoLink What;
    std::string Url;
    std::vector<std::string> Says;
  };
  const std::vector<TCase> cases{
      {TNoLink::NotConnected,
       agent,
       {"no Agent answers at ws://127.0.0.1:6588/ (waited 7 s)", "start Solvanta.Channels.Agent",
        "may have taken another port"}},
      {TNoLink::NotLinked,
       agent,
       {"the Agent at ws://127.0.0.1:6588/ is linked but serves no channel \"print\"",
        "print plug-in is not loaded"}},
      {TNoLink::NotConnected,
       gateway,
       {"the gateway connector could not reach its gateway at http://127.0.0.1:7880/",
        "check the gateway address"}},
      {TNoLink::NotLinked,
       gateway,
       {"no page or Agent is linked to this session at the gateway http://127.0.0.1:7880/",
        "open the session's relay page"}},
      // The library's default gateway: no secret at all.
      {TNoLink::NotLinked, "http://127.0.0.1:7880/", {"no page or Agent is linked"}},
      // "secret" alone is a gateway's, also when it ends in "agentsecret"-like text elsewhere.
      {TNoLink::NotConnected,
       "ws://127.0.0.1:6588/?secret=1&x=agentsecret",
       {"could not reach its gateway at ws://127.0.0.1:6588/"}},
  };
  for (const TCase& c : cases) {
    const std::string text = NoLinkText(c.What, c.Url, 7);
    for (const std::string& says : c.Says)
      EXPECT_NE(text.find(says), std::string::npos) << text;
    EXPECT_EQ(text.find("aaaa"), std::string::npos) << text;
    EXPECT_EQ(text.find("bbbb"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
}

TEST(PrintClientOutput, TheConfiguredAddressIsTheLibrarysOne) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[Gateway]\nurl=ws://127.0.0.1:7000/?agentsecret=ab\n", "ws://127.0.0.1:7000/?agentsecret=ab"},
      {"[gateway]\nURL=http://gw:1/\n", "http://gw:1/"},
      {"[Other]\nurl=http://gw:1/\n", "http://127.0.0.1:7880/"},
      {"", "http://127.0.0.1:7880/"}};
  for (const auto& [ini, url] : cases)
    EXPECT_EQ(ConfiguredUrl(ini), url) << ini;
  EXPECT_EQ(ShownAddress("http://gw:1/path?secret=x#y"), "http://gw:1/path");
}

} // namespace
