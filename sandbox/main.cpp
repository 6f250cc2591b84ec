// quillbox-sandbox: local stand-ins for the outside services quillbox talks
// to, on 127.0.0.1. The first line on standard output is the base URL, then a
// space and the SMTP door's address ("http://127.0.0.1:P smtp://127.0.0.1:S");
// tests and the demo read it to find the ports.
//
// `quillbox-sandbox sendmail ...` is the sendmail stand-in (sendmail.h).
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <iostream>
#include <string_view>
#include <thread>

#include "coinperch_service.h"
#include "control.h"
#include "invoices.h"
#include "mail_service.h"
#include "mint_service.h"
#include "options.h"
#include "sendmail.h"
#include "server.h"
#include "smtp_server.h"

int main(int argc, char** argv) {
  using namespace sandbox;
  if (argc > 1 && std::string_view(argv[1]) == "sendmail") {
    signal(SIGPIPE, SIG_IGN);
    return runSendmail(std::vector<std::string>(argv + 2, argv + argc), std::cin, std::cerr);
  }

  // Signals are taken by one waiting thread; every other thread, the
  // server's workers included, inherits this mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // A peer that goes away mid-reply must not end the process.
  signal(SIGPIPE, SIG_IGN);

  int port = 0;
  bool help = false;
  MailConfig mail_cfg;
  MintConfig mint_cfg;
  SmtpConfig smtp_cfg;
  OptionTable options;
  options.add("port", "PORT", "port on 127.0.0.1 (default 0: chosen by the system)",
              OptionTable::integer(port, 0, 65535));
  options.add("help", "", "show this help", [&help](std::string_view, std::string&) { return help = true; });
  addMailOptions(options, mail_cfg);
  addMintOptions(options, mint_cfg);
  addSmtpOptions(options, smtp_cfg);
  // Further services add their options here.

  std::string error;
  if (!options.parse(std::vector<std::string>(argv + 1, argv + argc), error)) {
    std::cerr << "quillbox-sandbox: " << error << "\n" << options.usage("quillbox-sandbox");
    return 2;
  }
  if (help) {
    std::cout << options.usage("quillbox-sandbox")
              << "       quillbox-sandbox sendmail [--smtp HOST:PORT] [-t] [-i] [-f FROM] [-F NAME] [RCPT...]\n";
    return 0;
  }

  Server server;
  InvoiceBook invoices;
  MailService mail(mail_cfg, server, invoices);
  mail.registerRoutes();
  MintService mint(mint_cfg, server, invoices);
  mint.registerRoutes();
  // Another mint on the same invoice book: a token from it is foreign to a
  // wallet of the first, and a melt there can pay the first one's invoices.
  MintService mint2(mint_cfg, server, invoices, "/mint2", "quillbox-sandbox mint 2");
  mint2.registerRoutes();
  CoinperchService coinperch(server, mint);
  coinperch.registerRoutes();
  registerControlRoutes(server, invoices);
  SmtpServer smtp(smtp_cfg, server, mail);
  smtp.registerControlRoutes();
  // Further services register their routes here, on their own base paths.

  if (server.bind(port) < 0) {
    std::cerr << "quillbox-sandbox: cannot bind 127.0.0.1:" << port << "\n";
    return 1;
  }
  if (std::string why; !smtp.bind(why)) {
    std::cerr << "quillbox-sandbox: " << why << "\n";
    return 1;
  }
  smtp.start();
  std::cout << server.baseUrl() << " " << smtp.address() << std::endl;

  std::thread signals([&server, &sigs] {
    int sig = 0;
    sigwait(&sigs, &sig);
    server.stop();
  });

  const bool served = server.run();
  smtp.stop();
  if (!server.stopping()) {
    // Serving ended on its own: release the signal thread.
    kill(getpid(), SIGTERM);
  }
  signals.join();
  if (!served && !server.stopping()) {
    std::cerr << "quillbox-sandbox: serving failed\n";
    return 1;
  }
  return 0;
}
