#include "collector/help_text.h"

#ifndef QX_VERSION_DATE
#define QX_VERSION_DATE "unknown"
#endif

std::string version_line(bool v9) {
  if (v9) {
    return std::string(
               "quorix_nf version 2.4.6 build 1, NetFlow v9 and IPFIX collector, released ") +
           QX_VERSION_DATE;
  }
  return std::string("qx_nf version 2.4.2 build 1, NetFlow v1/v5/v7 collector, released ") +
         QX_VERSION_DATE;
}

std::string help_text(bool v9, const std::string& prog) {
  std::string t;
  t += "Usage: " + prog + " --listen ADDR:PORT --prefix PREFIX --working-log FILE\n";
  t += "         --hash-size N --max-duration SECONDS --interval SECONDS --config FILE\n";
  t += "         [--owner USER] [--group GROUP] [--stats-file FILE] [--allow FILE]\n";
  t += "         [--instance NAME] [--alert-command CMD] [--dump-command CMD]\n";
  t += "         [--hook-timeout SECONDS] [--sampling auto|off] [--sampling-rates FILE]\n";
  t += "         [--sampling-unknown keep|drop]\n";
  t += "   or: " + prog + " -i ADDR -p PORT -v VERSION -d PREFIX -w FILE -hs N\n";
  t += "         -md SECONDS -ad SECONDS -uid UID -gid GID -basec FILE\n";
  t += "   or: " + prog + " --help | -h | --version\n";
  t += "\n";
  if (v9) {
    t += "Collects NetFlow v9 and IPFIX (NetFlow v10) export datagrams on one UDP address\n"
         "and port, keeps each exporter's templates and export sequence statistics,\n";
  } else {
    t += "Collects NetFlow v1, v5 and v7 export datagrams on one UDP address and port,\n";
  }
  t += "reduces every flow record by the rule files of the baseline configuration,\n"
       "sums records with the same key into transactions and writes all transactions of\n"
       "each dump interval, sorted and encoded, into the working log, which is then\n"
       "renamed to PREFIX_<end time in 8 hexadecimal digits> and given to the owner.\n"
       "\n"
       "Named form (any order; each option once; a value may follow '=' too):\n"
       "  --listen ADDR:PORT       IPv4 address (dotted decimal, 0.0.0.0 for all) and\n"
       "                           UDP port (1-65535) to receive on; or an IPv6\n"
       "                           address in brackets ([2001:db8::1]:2055), where\n"
       "                           [::] is one socket for IPv6 and IPv4 exporters.\n"
       "                           An IPv6 exporter is known in dump headers by its\n"
       "                           alias in --allow, else by a 32-bit identity in\n"
       "                           240.0.0.0/4 made from its address, printed once\n"
       "  --prefix PREFIX          path prefix of the final dump files\n"
       "  --working-log FILE       the working log; must lie on the same filesystem as\n"
       "                           the final dump files\n"
       "  --hash-size N            slots of the transaction table (1-2147483647);\n"
       "                           records with a new key that find the table full\n"
       "                           are dropped and counted\n"
       "  --max-duration SECONDS   longest a transaction may span before it is written\n"
       "                           and restarted\n"
       "  --interval SECONDS       dump interval: a divisor of 60 or a multiple of 60\n"
       "  --owner USER|UID         owner given to each final dump file (default: the\n"
       "                           collector's own user)\n"
       "  --group GROUP|GID        group given to each final dump file (default: the\n"
       "                           collector's own group)\n"
       "  --config FILE            the baseline configuration file; it names the rule\n"
       "                           files of each rule set and the baseline data file\n"
       "  --stats-file FILE        also write the counters, cumulative since start, in\n"
       "                           the Prometheus text format at every dump (replaced\n"
       "                           atomically; for node_exporter's textfile collector\n"
       "                           name it *.prom); with the alert state: rule set\n"
       "                           in force, alerts active and raised, the hour's\n"
       "                           baseline mean, deviation and band. Empty: none\n"
       "  --allow FILE             take datagrams only from the exporters FILE names:\n"
       "                           IPv4 and IPv6 addresses and CIDR prefixes\n"
       "                           (10.0.0.0/8, 2001:db8::/32), one a line, '#'\n"
       "                           comments; 'ADDR6 alias A.B.C.D' lists an IPv6\n"
       "                           exporter and names it A.B.C.D in dump headers.\n"
       "                           Others are dropped before\n"
       "                           decoding, counted (not_allowed) and each source\n"
       "                           named once per interval. Read at start-up; a\n"
       "                           malformed line stops the start, naming the line.\n"
       "                           Without it every source is taken\n"
       "  --instance NAME          names this collector in the stats file (label\n"
       "                           quorix_instance; without it, no such label) and\n"
       "                           to the commands (default PROGRAM:PORT)\n"
       "  --alert-command CMD      run CMD at each alert event (below); CMD is split\n"
       "                           into words at blanks ('...' and \"...\" quote, no\n"
       "                           expansion) and run without a shell, the event in\n"
       "                           environment variables. Empty: none\n"
       "  --dump-command CMD       run CMD after each dump file is published, with\n"
       "                           its path and counters in environment variables\n"
       "  --hook-timeout SECONDS   a command still running after this long is ended\n"
       "                           with its process group (1-86400, default 10)\n"
       "  --sampling auto|off      auto: multiply each record's bytes and packets by\n"
       "                           the rate it was sampled at (a forced rate, the\n"
       "                           rate the record or, for v9 and IPFIX, the\n"
       "                           exporter's options announce, the v5 header's, or\n"
       "                           a default rate); flows still count records. The\n"
       "                           baseline then learns multiplied volumes: rebuild\n"
       "                           it. Default off: records as sent\n"
       "  --sampling-rates FILE    rates by exporter, one a line: 'EXPORTER[/PREFIX]\n"
       "                           [domain N] [sampler N] RATE [force]', '#' comments;\n"
       "                           a default for what announces nothing, or with\n"
       "                           force in place of what is announced. Read at\n"
       "                           start-up; a malformed line stops the start, naming\n"
       "                           the line. Needs --sampling auto\n"
       "  --sampling-unknown keep|drop  records that say they were sampled before any\n"
       "                           rate is known: kept unscaled (default) or dropped;\n"
       "                           counted (rate_unknown), the exporter named once\n"
       "                           per interval\n"
       "  -h, --help               print this help and exit\n"
       "      --version            print the version and exit\n"
       "\n"
       "Positional form: the eleven option/value pairs above in this order; only the\n"
       "position counts, the option words are not read. -v is accepted and ignored:\n"
       "the version is taken from every datagram. Words after the 22nd are ignored\n"
       "(a message names them); a first argument starting with -- means the named\n"
       "form, whatever the count.\n"
       "\n"
       "Standard output carries the settings as read, the ready line and, at every\n"
       "dump, one counters line: a UTC timestamp, datagrams received, records decoded\n"
       "and kept, records dropped by cause (table full, transaction allocation,\n"
       "ineligible or unknown template), datagrams dropped by cause (unsupported\n"
       "version, cut by the receive buffer, exporter table full, malformed and, with\n"
       "--allow, not allowed),\n"
       "exporters seen, the kernel's receive-queue drops, repeated messages\n"
       "suppressed, the dump's duration and the file written. A message repeated for\n"
       "the same exporter is printed once per interval; so is the name of each\n"
       "exporter refused for a full exporter table, by the allow list, or for an\n"
       "identity another exporter holds (counted as exporter table full). Each kind\n"
       "of message names at most 4096 sources an interval; beyond that one line at\n"
       "the interval's end tells how many more were suppressed. Failed\n"
       "system calls are reported on standard error.\n"
       "\n"
       "Alert events: one line each on standard output, \"<UTC time> PROGRAM alert:\n"
       "kind=K value=V mean=M deviation=D lower=L upper=U rules_before=B\n"
       "rules_after=A\", when traffic (bytes) or new transactions of a baseline step\n"
       "leave their band (K traffic_high, traffic_low, transactions_high,\n"
       "transactions_low), return into it (traffic_normal, transactions_normal),\n"
       "and at each rule switch (rule_switch). Values are per baseline step. The\n"
       "first step after a start covers part of a step only and raises no event.\n"
       "\n"
       "Commands: at most two of each command run at once and four more wait; an\n"
       "event beyond that is dropped (hooks_dropped in the counters line). A command\n"
       "that cannot start, ends with a status other than 0 or is ended at its time\n"
       "limit is reported once per interval on standard error (hooks_failed).\n"
       "Variables: QX_EVENT_KIND (an alert kind, or dump), QX_EVENT_TIME,\n"
       "QX_COLLECTOR, QX_INSTANCE; alerts: QX_EVENT_LINE, QX_VALUE, QX_MEAN,\n"
       "QX_DEVIATION, QX_LOWER, QX_UPPER, QX_RULES_BEFORE, QX_RULES_AFTER; dumps:\n"
       "QX_FILE (absolute path), QX_DATAGRAMS, QX_RECORDS, QX_KEPT, QX_TABLE_FULL,\n"
       "QX_ALLOCATION, QX_EXPORTERS, QX_KERNEL_DROPS, QX_DUMP_SECONDS.\n"
       "\n"
       "Environment:\n"
       "  QX_CLIENT_ID             client identifier mixed into the line encoding: four\n"
       "                           32-bit words, comma-separated, decimal or 0x-hex\n"
       "                           (default 0,0,0,0); readers need the same value\n"
       "  TZ                       local time of the baseline's hour of the week\n"
       "\n"
       "Files:\n"
       "  the baseline configuration (--config), the network, port and key option rule\n"
       "  files it names, the baseline data file";
  if (v9) t += " and the baseline history file";
  t += ",\n"
       "  the working log (--working-log), the final dump files PREFIX_XXXXXXXX, and\n"
       "  the stats file (--stats-file), the allow list (--allow). Both dump\n"
       "  directories must exist and be writable at start-up.\n"
       "\n"
       "Signals:\n"
       "  SIGTERM, SIGINT, SIGHUP, SIGQUIT  write a last dump, save the baseline, exit 0\n"
       "  SIGUSR1                 print the counters of the interval so far and go on\n"
       "  SIGUSR2, SIGPIPE        ignored\n"
       "\n"
       "Exit status: 0 after a terminating signal; 2 for a refused named option;\n"
       "255 (-1) for a start-up, configuration, socket or internal failure; 254 (-2)\n"
       "for a listening address with a non-digit part; 1 for an invalid value in a\n"
       "network or port rule file.\n";
  return t;
}
