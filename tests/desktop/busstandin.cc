// NetworkManager and logind stood in for on a private bus, for the
// in-program tests: owns both names on the bus given as the argument,
// prints "ready", then takes commands on standard input, one a line:
//   state N   NetworkManager's StateChanged(N)
//   sleep 1   logind's PrepareForSleep(true); "sleep 0" for false
//   held      prints "held N": how many of the delay locks it handed out are held
// Every other command is answered "ok" (or "?" when it was not understood).
// It ends when its input closes.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <iostream>
#include <string>

#include "busstandin.h"

using namespace zelvo::desktop::testing;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "busstandin: give the bus address\n");
    return 2;
  }
  QDBusConnection bus = QDBusConnection::connectToBus(QString::fromLocal8Bit(argv[1]), "standin");
  Standin standin;
  if (!bus.isConnected() || !OwnNames(bus, standin)) {
    std::fprintf(stderr, "busstandin: cannot own the names on %s\n", argv[1]);
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  QSocketNotifier in(0, QSocketNotifier::Read);
  QObject::connect(&in, &QSocketNotifier::activated, [&] {
    std::string line;
    if (!std::getline(std::cin, line)) {
      app.quit();
      return;
    }
    bool ok = true;
    if (line.rfind("state ", 0) == 0) {
      ok = EmitState(bus, standin, static_cast<uint>(std::stoul(line.substr(6))));
    } else if (line == "sleep 1" || line == "sleep 0") {
      ok = EmitSleep(bus, line == "sleep 1");
    } else if (line == "held") {
      std::printf("held %d\n", standin.Held());
      std::fflush(stdout);
      return;
    } else {
      ok = false;
    }
    std::printf("%s\n", ok ? "ok" : "?");
    std::fflush(stdout);
  });
  return app.exec();
}
