// TJEVSettings: every setting of the agent, named by its configuration key, with the loader of
// the configuration file and the derivations that follow each load and precede each save.
//
// Sharing the settings between threads: the process-wide record is published as an immutable
// std::shared_ptr<const TJEVSettings>. A reader calls CurrentSettings() once (per request, per
// loop turn, per message) and reads only from the record it got, so it never sees a text being
// replaced. Writers hold optmutex, build a new record from a copy of the current one and
// publish it; ReloadSettings, ChangeSettings and ChangeAndSaveSettings do exactly that.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/dzstring.h"
#include "config/allow_lists.h"

class TJEVSettings {
 public:
  TJEVSettings();
  ~TJEVSettings();
  TJEVSettings(const TJEVSettings&) = default;
  TJEVSettings& operator=(const TJEVSettings&) = default;
  TJEVSettings(TJEVSettings&&) = default;
  TJEVSettings& operator=(TJEVSettings&&) = default;

  // Fields in declaration order. Flags hold 0 or 1.
  int32_t interactive = 0;   // command line: -i 1, -d 0
  int32_t verbose = 0;       // command line: -v or -vd
  int32_t verboseDebug = 0;  // command line: -vd
  char cfgPath[512] = {};    // command line: configuration file path, NUL-terminated
  String tmpdir;             // directory for temporary files, completed by PutRight
  String jevpath;            // full path of the agent's own executable
  String pidfile;            // pid file path; empty: none
  String host;               // address or name to listen on; empty: every local address
  int32_t port = 0;          // TCP port; the file's value is taken only while this is 0
  int32_t timeout = 0;       // idle time-out of a connection in milliseconds
  String password;
  String comment;
  String verboselogfile;
  int32_t logsuccess = 0;
  String oklogfile;
  int32_t filteractive = 0;
  int32_t logfails = 0;
  String badlogfile;
  String filterlist;  // entries separated by CR LF, none after the last
  int32_t allowupdates = 0;
  String updateaddr;
  String filtermarks;  // one byte per filterlist entry; "1" enables it
  int32_t allowmanage = 0;
  String manageaddr;
  String effectiveFilter;  // derived: CR LF, then each enabled entry followed by CR LF
  int32_t unc = 0;
  int32_t freespace = 0;
  int32_t foldersize = 0;
  int32_t countfiles = 0;
  int32_t fileexists = 0;
  int32_t filecrc = 0;
  int32_t comparefiles = 0;
  int32_t process = 0;
  int32_t cpuusage = 0;
  int32_t script = 0;
  int32_t external = 0;
  int32_t ping = 0;
  int32_t tcp = 0;
  int32_t udp = 0;
  int32_t textlog = 0;
  int32_t shellscript = 0;
  int32_t executeaction = 0;
  int32_t tcpudpaction = 0;
  int32_t syslogaction = 0;
  String cpuusagescript;
  String proclistscript;
  String proccntscript;
  String programsfile;  // allowed command lines; empty: any command line may run
  String scriptsfile;   // digests of the allowed shell scripts; empty: any script may run
  // derived: the lists the two files held when the record was loaded; never null
  std::shared_ptr<const AllowLists> allowLists = std::make_shared<const AllowLists>();

  // Reads the files programsfile and scriptsfile name into allowLists. 1, or 0 with err and
  // allowLists unchanged.
  int LoadAllowLists_(String& err);

  // Loads the file named by cfgPath into this record. 1: loaded (err empty or a remark);
  // 0: failed, err holds the reasons and the record is exactly as it was. Takes optmutex.
  int LoadOptions(String& err);
  // The same without the lock; the caller holds optmutex (or owns an unpublished record).
  int LoadOptions_(String& err);
  // The derivations: effectiveFilter, script paths beside jevpath, tmpdir and the TMPDIR
  // variable. Leaves a remark in err when filtermarks has more marks than filterlist entries.
  void PutRight(String& err);

  // Rewrites the configuration file from this record (settings_writer.cpp). 1: saved (err
  // empty or a remark); 0: failed, err says why and the file on disk is unchanged.
  // SaveOptions takes optmutex; SaveOptions_ expects the caller to hold it.
  int SaveOptions(String& err);
  int SaveOptions_(String& err);
};

// Serialises every load, save and publish of the process-wide settings.
extern std::mutex optmutex;

// The current process-wide record; never null (an empty record before the first publish).
std::shared_ptr<const TJEVSettings> CurrentSettings();

// Makes settings the current record. PublishSettings takes optmutex; PublishSettings_ expects
// the caller to hold it.
void PublishSettings(TJEVSettings settings);
void PublishSettings_(TJEVSettings settings);

// Reloads the configuration file: under optmutex, loads into a copy of the current record and
// publishes the copy on success. Result and err as LoadOptions; on 0 the current record stays.
int ReloadSettings(String& err);

// Under optmutex: copies the current record, lets change edit the copy, publishes it. No save.
void ChangeSettings(const std::function<void(TJEVSettings&)>& change);

// Under optmutex: copies the current record, lets change edit the copy, saves it with
// SaveOptions_ and publishes it whether or not the save succeeded (the changes stay in force
// until the next reload). Returns the result of SaveOptions_, with its text in err.
int ChangeAndSaveSettings(const std::function<void(TJEVSettings&)>& change, String& err);
