// The two written forms of a network printer's name, and how a CUPS queue's device URI makes one.
#include "print/cups/printer_helpers.h"

#include <gtest/gtest.h>

using namespace solvanta::print;

TEST(PrinterNames, OnAndUncForms) {
  EXPECT_EQ(NameOnToUnc("Laser on SRV01"), "\\\\SRV01\\Laser");
  EXPECT_EQ(UncToNameOn("\\\\SRV01\\Laser"), "Laser on SRV01");
  EXPECT_EQ(NameOnToUnc("Laser"), "Laser");
  // Any name containing " on " is converted, at its first occurrence.
  EXPECT_EQ(NameOnToUnc("Hot on tin on SRV"), "\\\\tin on SRV\\Hot");
  EXPECT_EQ(UncToNameOn("Laser"), "Laser");
  EXPECT_EQ(UncToNameOn("\\\\SRV01"), "\\\\SRV01");
  EXPECT_EQ(UncToNameOn("\\\\SRV01\\share\\Laser"), "Laser on SRV01\\share");
  EXPECT_EQ(NameOnToUnc(UncToNameOn("\\\\127.0.0.1:8631\\Shared")), "\\\\127.0.0.1:8631\\Shared");
}

TEST(PrinterNames, QueuesForwardingToAnotherServerAreNetworkPrinters) {
  const struct {
    const char* uri;
    const char* title;
  } cases[] = {
      {"ipp://srv01/printers/Laser", "\\\\srv01\\Laser"},
      {"ipps://srv01:631/classes/All", "\\\\srv01\\All"},
      {"ipp://127.0.0.1:8631/printers/Shared", "\\\\127.0.0.1:8631\\Shared"},
      {"http://srv01:631/printers/Laser?waitjob=false", "\\\\srv01\\Laser"},
      {"ipp://printer.local/ipp/print", "Q"},
      {"socket://10.0.0.5:9100", "Q"},
      {"cups-pdf:/", "Q"},
      {"", "Q"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(QueueTitle("Q", c.uri), c.title) << c.uri;
  EXPECT_TRUE(SameTextAscii("LaserJet", "laserJET"));
  EXPECT_FALSE(SameTextAscii("Läser", "LÄSER"));
}
