<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE" sourcelanguage="en">
<context>
    <name>pylox::TAgentController</name>
    <message>
        <source>Invalid library</source>
        <translation>Ungültige Bibliothek</translation>
    </message>
    <message>
        <source>Setup %1</source>
        <translation>Einrichtung %1</translation>
    </message>
    <message>
        <source>Starting Server...</source>
        <translation>Server wird gestartet...</translation>
    </message>
    <message>
        <source>Starting Server. Adding plugins...</source>
        <translation>Server wird gestartet. Plug-ins werden hinzugefügt...</translation>
    </message>
    <message>
        <source>Server started at %1</source>
        <translation>Server gestartet auf Port %1</translation>
    </message>
    <message>
        <source>Server started at %1 (port %2 is held by another user)</source>
        <translation>Server gestartet auf Port %1 (Port %2 ist von einem anderen Benutzer belegt)</translation>
    </message>
    <message>
        <source>Stopping Server...</source>
        <translation>Server wird angehalten...</translation>
    </message>
    <message>
        <source>Server stopped</source>
        <translation>Server angehalten</translation>
    </message>
    <message>
        <source>Not listening: %1</source>
        <translation>Nicht empfangsbereit: %1</translation>
    </message>
    <message>
        <source>Listening on port %1, no page connected</source>
        <translation>Empfangsbereit auf Port %1, keine Seite verbunden</translation>
    </message>
    <message>
        <source>1 page connected</source>
        <translation>1 Seite verbunden</translation>
    </message>
    <message>
        <source>%1 pages connected</source>
        <translation>%1 Seiten verbunden</translation>
    </message>
    <message>
        <source>Printing 1 document</source>
        <translation>1 Dokument wird gedruckt</translation>
    </message>
    <message>
        <source>Printing %1 documents</source>
        <translation>%1 Dokumente werden gedruckt</translation>
    </message>
</context>
<context>
    <name>pylox::TFrmMain</name>
    <message>
        <source>Solvanta - Virtual Channel Server</source>
        <translation>Solvanta - Virtueller Kanal-Server</translation>
    </message>
    <message>
        <source>Printing</source>
        <translation>Wird gedruckt</translation>
    </message>
    <message>
        <source>Printed</source>
        <translation>Gedruckt</translation>
    </message>
    <message>
        <source>Failed</source>
        <translation>Fehlgeschlagen</translation>
    </message>
    <message>
        <source>Cancelled</source>
        <translation>Abgebrochen</translation>
    </message>
    <message>
        <source>Plugins:</source>
        <translation>Plug-ins:</translation>
    </message>
    <message>
        <source>Double click on selected item for Setup</source>
        <translation>Doppelklick auf den gewählten Eintrag öffnet die Einrichtung</translation>
    </message>
    <message>
        <source>Connected pages:</source>
        <translation>Verbundene Seiten:</translation>
    </message>
    <message>
        <source>Recent print jobs:</source>
        <translation>Letzte Druckaufträge:</translation>
    </message>
    <message>
        <source>Allowed web pages:</source>
        <translation>Zugelassene Webseiten:</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>Entfernen</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>Apply</source>
        <translation>Übernehmen</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>About</source>
        <translation>Info</translation>
    </message>
    <message>
        <source>Start at login</source>
        <translation>Bei der Anmeldung starten</translation>
    </message>
    <message>
        <source>Notify about print jobs</source>
        <translation>Über Druckaufträge benachrichtigen</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>%1 (channel %2)</source>
        <translation>%1 (Kanal %2)</translation>
    </message>
    <message>
        <source>%1 (channels %2)</source>
        <translation>%1 (Kanäle %2)</translation>
    </message>
    <message>
        <source>Allow</source>
        <translation>Zulassen</translation>
    </message>
    <message>
        <source>Deny</source>
        <translation>Ablehnen</translation>
    </message>
    <message>
        <source>Add plug-in</source>
        <translation>Plug-in hinzufügen</translation>
    </message>
    <message>
        <source>Plug-ins (%1)</source>
        <translation>Plug-ins (%1)</translation>
    </message>
    <message>
        <source>since %1</source>
        <translation>seit %1</translation>
    </message>
    <message>
        <source>session %1</source>
        <translation>Sitzung %1</translation>
    </message>
    <message>
        <source>sessions %1</source>
        <translation>Sitzungen %1</translation>
    </message>
    <message>
        <source>no session yet</source>
        <translation>noch keine Sitzung</translation>
    </message>
    <message>
        <source>A program with the Agent&apos;s secret</source>
        <translation>Ein Programm mit dem Geheimnis des Agenten</translation>
    </message>
    <message>
        <source>No page is connected</source>
        <translation>Keine Seite ist verbunden</translation>
    </message>
    <message>
        <source>(untitled)</source>
        <translation>(ohne Titel)</translation>
    </message>
    <message>
        <source>job %1</source>
        <translation>Auftrag %1</translation>
    </message>
    <message>
        <source>No job since the Agent started</source>
        <translation>Kein Auftrag seit dem Start des Agenten</translation>
    </message>
    <message>
        <source>The server is not listening.</source>
        <translation>Der Server ist nicht empfangsbereit.</translation>
    </message>
    <message>
        <source>Listening on %1</source>
        <translation>Empfangsbereit unter %1</translation>
    </message>
    <message>
        <source>Virtual Channel Server</source>
        <translation>Virtueller Kanal-Server</translation>
    </message>
</context>
<context>
    <name>solvanta::print::TPrintSetup</name>
    <message>
        <source>Solvanta - Virtual Channel Server - Printer Setup</source>
        <translation>Solvanta - Virtueller Kanal-Server - Druckereinrichtung</translation>
    </message>
    <message>
        <source>Are you sure you want to discard the changes?</source>
        <translation>Möchten Sie die Änderungen wirklich verwerfen?</translation>
    </message>
    <message>
        <source>Solvanta Remote Desktop / Webdesk Printer:</source>
        <translation>Drucker für Solvanta Remote Desktop / Webdesk:</translation>
    </message>
    <message>
        <source>Redirected Printers:</source>
        <translation>Umgeleitete Drucker:</translation>
    </message>
    <message>
        <source>The printers of this computer that the remote session may use</source>
        <translation>Die Drucker dieses Computers, die die entfernte Sitzung verwenden darf</translation>
    </message>
    <message>
        <source>Reset</source>
        <translation>Zurücksetzen</translation>
    </message>
    <message>
        <source>Apply</source>
        <translation>Übernehmen</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>&amp;Yes</source>
        <translation>&amp;Ja</translation>
    </message>
    <message>
        <source>&amp;No</source>
        <translation>&amp;Nein</translation>
    </message>
    <message>
        <source>Virtual Channel Server</source>
        <translation>Virtueller Kanal-Server</translation>
    </message>
</context>
<context>
    <name>solvanta::print::TSetupChoices</name>
    <message>
        <source>%1. The applications of the remote session print there unless they choose another printer.</source>
        <translation>%1. Die Anwendungen der entfernten Sitzung drucken dort, sofern sie keinen anderen Drucker wählen.</translation>
    </message>
    <message>
        <source>%1 is %2. The applications of the remote session print there unless they choose another printer.</source>
        <translation>%1: %2. Die Anwendungen der entfernten Sitzung drucken dort, sofern sie keinen anderen Drucker wählen.</translation>
    </message>
    <message>
        <source>%1: the remote session gets no default printer from this computer; its applications have to choose one of the redirected printers.</source>
        <translation>%1: Die entfernte Sitzung erhält von diesem Computer keinen Standarddrucker; ihre Anwendungen müssen einen der umgeleiteten Drucker wählen.</translation>
    </message>
    <message>
        <source>The default printer of the remote desktop session. %1</source>
        <translation>Der Standarddrucker der Remote-Desktop-Sitzung. %1</translation>
    </message>
</context>
<context>
    <name>solvanta::print_client</name>
    <message>
        <source>reading from standard input is not supported; name a FILE</source>
        <translation>Lesen von der Standardeingabe wird nicht unterstützt; geben Sie eine DATEI an</translation>
    </message>
    <message>
        <source>%1 needs a value</source>
        <translation>%1 braucht einen Wert</translation>
    </message>
    <message>
        <source>%1 takes no value</source>
        <translation>%1 nimmt keinen Wert</translation>
    </message>
    <message>
        <source>--use needs a printer name</source>
        <translation>--use braucht einen Druckernamen</translation>
    </message>
    <message>
        <source>--type must be raw, bitmap, xps, pdf or direct, not &quot;%1&quot;</source>
        <translation>--type muss raw, bitmap, xps, pdf oder direct sein, nicht „%1“</translation>
    </message>
    <message>
        <source>--session needs a session identifier</source>
        <translation>--session braucht eine Sitzungskennung</translation>
    </message>
    <message>
        <source>--url needs an address</source>
        <translation>--url braucht eine Adresse</translation>
    </message>
    <message>
        <source>unknown option %1</source>
        <translation>unbekannte Option %1</translation>
    </message>
    <message>
        <source>%1 and %2 cannot be asked together; choose one of --list, --info, --status, --settings, --use</source>
        <translation>%1 und %2 können nicht zusammen abgefragt werden; wählen Sie eines von --list, --info, --status, --settings, --use</translation>
    </message>
    <message>
        <source>%1 takes no FILE</source>
        <translation>%1 nimmt keine DATEI</translation>
    </message>
    <message>
        <source>%1 applies to printing FILEs only</source>
        <translation>%1 gilt nur beim Drucken von DATEIen</translation>
    </message>
    <message>
        <source>nothing to do: name a FILE to print or a query (see --help)</source>
        <translation>nichts zu tun: geben Sie eine zu druckende DATEI oder eine Abfrage an (siehe --help)</translation>
    </message>
    <message>
        <source>%1 (default)</source>
        <translation>%1 (Standard)</translation>
    </message>
    <message>
        <source>  driver:      %1</source>
        <translation>  Treiber:     %1</translation>
    </message>
    <message>
        <source>  port:        %1</source>
        <translation>  Anschluss:   %1</translation>
    </message>
    <message>
        <source>  resolution:  %1 dpi</source>
        <translation>  Auflösung:   %1 dpi</translation>
    </message>
    <message>
        <source>  resolutions: </source>
        <translation>  Auflösungen: </translation>
    </message>
    <message>
        <source>  paper:       %1</source>
        <translation>  Papier:      %1</translation>
    </message>
    <message>
        <source>  papers:      </source>
        <translation>  Papiere:     </translation>
    </message>
    <message>
        <source>Active printer: %1</source>
        <translation>Aktiver Drucker: %1</translation>
    </message>
    <message>
        <source>Printers:</source>
        <translation>Drucker:</translation>
    </message>
    <message>
        <source>Default printer: %1</source>
        <translation>Standarddrucker: %1</translation>
    </message>
    <message>
        <source>(none)</source>
        <translation>(keiner)</translation>
    </message>
    <message>
        <source>printing</source>
        <translation>druckt</translation>
    </message>
    <message>
        <source>idle</source>
        <translation>bereit</translation>
    </message>
    <message>
        <source>unknown</source>
        <translation>unbekannt</translation>
    </message>
    <message>
        <source>Status: %1</source>
        <translation>Status: %1</translation>
    </message>
    <message>
        <source>Printer:     %1</source>
        <translation>Drucker:     %1</translation>
    </message>
    <message>
        <source>Title:       %1</source>
        <translation>Titel:       %1</translation>
    </message>
    <message>
        <source>Copies:      %1</source>
        <translation>Kopien:      %1</translation>
    </message>
    <message>
        <source>Orientation: %1</source>
        <translation>Ausrichtung: %1</translation>
    </message>
    <message>
        <source>landscape</source>
        <translation>Querformat</translation>
    </message>
    <message>
        <source>portrait</source>
        <translation>Hochformat</translation>
    </message>
    <message>
        <source>Resolution:  %1 dpi</source>
        <translation>Auflösung:   %1 dpi</translation>
    </message>
    <message>
        <source>Paper:       %1</source>
        <translation>Papier:      %1</translation>
    </message>
    <message>
        <source>Paper:       code %1</source>
        <translation>Papier:      Code %1</translation>
    </message>
    <message>
        <source>%1: printed on the active printer as job %3 (%4, %5 bytes, %6 MiB/s)</source>
        <translation>%1: auf dem aktiven Drucker als Auftrag %3 gedruckt (%4, %5 Bytes, %6 MiB/s)</translation>
    </message>
    <message>
        <source>%1: printed on %2 as job %3 (%4, %5 bytes, %6 MiB/s)</source>
        <translation>%1: auf %2 als Auftrag %3 gedruckt (%4, %5 Bytes, %6 MiB/s)</translation>
    </message>
    <message>
        <source>an answer of the print plug-in cannot be read: %1</source>
        <translation>eine Antwort des Druck-Plug-ins kann nicht gelesen werden: %1</translation>
    </message>
</context>
<context>
    <name>solvanta::print_client::TPrintSession</name>
    <message>
        <source>%1: the print plug-in answered with error %2: %3</source>
        <translation>%1: Das Druck-Plug-in antwortete mit Fehler %2: %3</translation>
    </message>
    <message>
        <source>(no reason given)</source>
        <translation>(kein Grund angegeben)</translation>
    </message>
    <message>
        <source>%1: not a regular file</source>
        <translation>%1: keine reguläre Datei</translation>
    </message>
    <message>
        <source>%1: no such file</source>
        <translation>%1: Datei nicht vorhanden</translation>
    </message>
    <message>
        <source>%1: the file is empty; nothing to print</source>
        <translation>%1: Die Datei ist leer; es gibt nichts zu drucken</translation>
    </message>
    <message>
        <source>%1: an image is sent whole and may have at most %2 bytes</source>
        <translation>%1: Ein Bild wird am Stück gesendet und darf höchstens %2 Bytes groß sein</translation>
    </message>
    <message>
        <source>nothing was sent: %1 of %2 files cannot be printed</source>
        <translation>Nichts wurde gesendet: %1 von %2 Dateien können nicht gedruckt werden</translation>
    </message>
    <message>
        <source>%1: the link to the print plug-in was lost (write result %2)</source>
        <translation>%1: Die Verbindung zum Druck-Plug-in ging verloren (Schreibergebnis %2)</translation>
    </message>
    <message>
        <source>%1: the gateway connector is busy and did not take the request in time; try again (write result %2)</source>
        <translation>%1: Der Gateway-Connector ist ausgelastet und hat die Anfrage nicht rechtzeitig angenommen; versuchen Sie es noch einmal (Schreibergebnis %2)</translation>
    </message>
    <message>
        <source>%1: the gateway connector did not take the request (write result %2)</source>
        <translation>%1: Der Gateway-Connector hat die Anfrage nicht angenommen (Schreibergebnis %2)</translation>
    </message>
    <message>
        <source>%1: interrupted; job %2 aborted</source>
        <translation>%1: unterbrochen; Auftrag %2 abgebrochen</translation>
    </message>
    <message>
        <source>%1: interrupted; job %2 not confirmed as aborted (%3)</source>
        <translation>%1: unterbrochen; Abbruch des Auftrags %2 nicht bestätigt (%3)</translation>
    </message>
    <message>
        <source>%1: interrupted</source>
        <translation>%1: unterbrochen</translation>
    </message>
    <message>
        <source>%1: reading failed after %2 of %3 bytes (changed while printing?)</source>
        <translation>%1: Lesen nach %2 von %3 Bytes fehlgeschlagen (beim Drucken geändert?)</translation>
    </message>
    <message>
        <source>%1 after %2 bytes: %3</source>
        <translation>%1 nach %2 Bytes: %3</translation>
    </message>
    <message>
        <source>%1: the link to the print plug-in was lost after %2 of %3 bytes</source>
        <translation>%1: Die Verbindung zum Druck-Plug-in ging nach %2 von %3 Bytes verloren</translation>
    </message>
    <message>
        <source>%1: no answer from the print plug-in to the beginning of the job within the time-out: the Agent is linked but does not answer on the channel &quot;print&quot; (its print plug-in is busy or stuck; restart the Agent if it stays so)</source>
        <translation>%1: keine Antwort des Druck-Plug-ins auf den Beginn des Auftrags innerhalb der Wartezeit: Der Agent ist verbunden, antwortet aber nicht auf dem Kanal „print“ (sein Druck-Plug-in ist beschäftigt oder hängt; starten Sie den Agenten neu, wenn es so bleibt)</translation>
    </message>
    <message>
        <source>%1: no answer from the print plug-in to the end of the job within the time-out: the Agent is linked but does not answer on the channel &quot;print&quot; (its print plug-in is busy or stuck; restart the Agent if it stays so)</source>
        <translation>%1: keine Antwort des Druck-Plug-ins auf das Ende des Auftrags innerhalb der Wartezeit: Der Agent ist verbunden, antwortet aber nicht auf dem Kanal „print“ (sein Druck-Plug-in ist beschäftigt oder hängt; starten Sie den Agenten neu, wenn es so bleibt)</translation>
    </message>
    <message>
        <source>%1: no answer from the print plug-in to the abort of the job within the time-out: the Agent is linked but does not answer on the channel &quot;print&quot; (its print plug-in is busy or stuck; restart the Agent if it stays so)</source>
        <translation>%1: keine Antwort des Druck-Plug-ins auf den Abbruch des Auftrags innerhalb der Wartezeit: Der Agent ist verbunden, antwortet aber nicht auf dem Kanal „print“ (sein Druck-Plug-in ist beschäftigt oder hängt; starten Sie den Agenten neu, wenn es so bleibt)</translation>
    </message>
    <message>
        <source>%1: the link to the print plug-in was lost before the beginning of the job was answered</source>
        <translation>%1: Die Verbindung zum Druck-Plug-in ging verloren, bevor der Beginn des Auftrags beantwortet war</translation>
    </message>
    <message>
        <source>%1: the link to the print plug-in was lost before the end of the job was answered</source>
        <translation>%1: Die Verbindung zum Druck-Plug-in ging verloren, bevor das Ende des Auftrags beantwortet war</translation>
    </message>
    <message>
        <source>%1: the link to the print plug-in was lost before the abort of the job was answered</source>
        <translation>%1: Die Verbindung zum Druck-Plug-in ging verloren, bevor der Abbruch des Auftrags beantwortet war</translation>
    </message>
    <message>
        <source>%1: the print plug-in gave an empty answer</source>
        <translation>%1: Das Druck-Plug-in gab eine leere Antwort</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>%1: the link to the print plug-in was lost</source>
        <translation>%1: Die Verbindung zum Druck-Plug-in ging verloren</translation>
    </message>
    <message>
        <source>printers list</source>
        <translation>Druckerliste</translation>
    </message>
    <message>
        <source>printer details</source>
        <translation>Druckerdetails</translation>
    </message>
    <message>
        <source>printer status</source>
        <translation>Druckerstatus</translation>
    </message>
    <message>
        <source>print settings</source>
        <translation>Druckeinstellungen</translation>
    </message>
    <message>
        <source>printer %1</source>
        <translation>Drucker %1</translation>
    </message>
    <message>
        <source>%1: no such printer; the active printer stays %2</source>
        <translation>%1: Einen solchen Drucker gibt es nicht; der aktive Drucker bleibt %2</translation>
    </message>
    <message>
        <source>(none)</source>
        <translation>(keiner)</translation>
    </message>
</context>
<context>
    <name>solvanta::print_client::TProgress</name>
    <message>
        <source>%1: %2% (%3 of %4 bytes, %5 MiB/s)</source>
        <translation>%1: %2% (%3 von %4 Bytes, %5 MiB/s)</translation>
    </message>
</context>
<context>
    <name>std</name>
    <message>
        <source>%1 bytes</source>
        <translation>%1 Bytes</translation>
    </message>
    <message>
        <source>%1 KB</source>
        <translation>%1 KB</translation>
    </message>
    <message>
        <source>%1 MB</source>
        <translation>%1 MB</translation>
    </message>
    <message>
        <source>A document</source>
        <translation>Ein Dokument</translation>
    </message>
    <message>
        <source>“%1”</source>
        <translation>„%1“</translation>
    </message>
    <message>
        <source>1 page</source>
        <translation>1 Seite</translation>
    </message>
    <message>
        <source>%1 pages</source>
        <translation>%1 Seiten</translation>
    </message>
    <message>
        <source>%1, %2</source>
        <translation>%1, %2</translation>
    </message>
    <message>
        <source>Printed</source>
        <translation>Gedruckt</translation>
    </message>
    <message>
        <source>Printing failed</source>
        <translation>Drucken fehlgeschlagen</translation>
    </message>
    <message>
        <source>Printing cancelled</source>
        <translation>Drucken abgebrochen</translation>
    </message>
    <message>
        <source>%1 on %2</source>
        <translation>%1 auf %2</translation>
    </message>
    <message>
        <source>%1: no reason was given</source>
        <translation>%1: Es wurde kein Grund angegeben</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1: %2</translation>
    </message>
    <message>
        <source>%1 (%2)</source>
        <translation>%1 (%2)</translation>
    </message>
    <message>
        <source>%1 needs a whole number, not &quot;%2&quot;</source>
        <translation>%1 braucht eine ganze Zahl, nicht „%2“</translation>
    </message>
    <message>
        <source>%1 must be between %2 and %3, not %4</source>
        <translation>%1 muss zwischen %2 und %3 liegen, nicht %4</translation>
    </message>
    <message>
        <source>usage: solvanta-print [OPTIONS] FILE...
       solvanta-print [OPTIONS] --list | --info | --status | --settings | --use NAME

Prints files on the user&apos;s printers through the channel &quot;print&quot;: each FILE is one job, sent in
pieces while it is read (a file is never held whole in memory, except an image: a bitmap job
carries one whole image). Or asks the print plug-in about the printers.

Printing:
  --printer NAME     printer to print on (default: the plug-in&apos;s active printer); a name as
                     --list shows it (&quot;queue on server&quot; for a network printer)
  --type TYPE        raw, bitmap, xps, pdf or direct (default: guessed from each file&apos;s content:
                     %PDF -&gt; pdf, ZIP with XPS parts -&gt; xps, BMP/PNG/JPEG -&gt; bitmap, else raw)
  --title TITLE      document title (default: the file&apos;s name; a direct job keeps the file&apos;s
                     extension in it)
  --chunk BYTES      bytes per piece, K or M allowed (default 64K, at most 64M)
Queries:
  --list             printers and the active printer
  --info             printer details: driver, port, resolutions, papers
  --status           whether the plug-in is printing
  --settings         print settings of the active printer
  --use NAME         make NAME the active printer
Common:
  --json             machine-readable output (one JSON object per query, per printed file)
  --timeout SECONDS  longest wait for the link and for each answer (default 30; the end of a
                     document waits one second more per MiB, while the plug-in hands it on)
  --session ID       session identifier   } default: what the channel library finds (session
  --url URL          gateway address      } host modules, Solvanta.Channels.ini beside this program),
                     or the Agent&apos;s own: ws://127.0.0.1:PORT/?agentsecret=SECRET
  -h, --help         this text

Progress goes to standard output: a bar on a terminal, plain lines otherwise. Errors are single
lines on standard error naming the file or printer. SIGINT or SIGTERM during a job aborts the job
(ABORT_PRINT) and waits for its answer, at most the time-out.

Exit codes:
  0    done
  1    local failure: a FILE cannot be read or is empty, the channel library cannot be loaded
  2    usage error
  3    no link: the other end did not answer within the time-out, or the link was lost (the
       message says which end: no Agent, an Agent without its print plug-in, the gateway not
       reached, or no page linked to the session at the gateway)
  4    request rejected: the plug-in answered with an error (its code and text on stderr)
  5    printer failure: the plug-in reported that the printer failed (error code 4)
  130  interrupted by SIGINT or SIGTERM
Every FILE is looked at before the link is made: if one cannot be read or is empty, nothing is
sent (exit 1). With several FILEs every file is then tried (unless the link is lost or the
program is interrupted) and the exit code is that of the first failure.
</source>
        <translation>Aufruf: solvanta-print [OPTIONEN] DATEI...
        solvanta-print [OPTIONEN] --list | --info | --status | --settings | --use NAME

Druckt Dateien auf den Druckern des Benutzers über den Kanal &quot;print&quot;: jede DATEI ist ein Auftrag,
der beim Lesen in Stücken gesendet wird (eine Datei liegt nie ganz im Speicher, außer einem Bild:
ein Bitmap-Auftrag trägt ein ganzes Bild). Oder fragt das Druck-Plug-in nach den Druckern.

Drucken:
  --printer NAME     Drucker, auf dem gedruckt wird (Standard: der aktive Drucker des Plug-ins);
                     ein Name, wie --list ihn zeigt (&quot;queue on server&quot; für einen Netzwerkdrucker)
  --type TYP         raw, bitmap, xps, pdf oder direct (Standard: aus dem Inhalt jeder Datei
                     erraten: %PDF -&gt; pdf, ZIP mit XPS-Teilen -&gt; xps, BMP/PNG/JPEG -&gt; bitmap,
                     sonst raw)
  --title TITEL      Dokumenttitel (Standard: der Name der Datei; ein direct-Auftrag behält die
                     Endung der Datei darin)
  --chunk BYTES      Bytes je Stück, K oder M erlaubt (Standard 64K, höchstens 64M)
Abfragen:
  --list             Drucker und der aktive Drucker
  --info             Druckerdetails: Treiber, Anschluss, Auflösungen, Papiere
  --status           ob das Plug-in gerade druckt
  --settings         Druckeinstellungen des aktiven Druckers
  --use NAME         NAME zum aktiven Drucker machen
Allgemein:
  --json             maschinenlesbare Ausgabe (ein JSON-Objekt je Abfrage, je gedruckter Datei)
  --timeout SEKUNDEN längste Wartezeit auf die Verbindung und auf jede Antwort (Standard 30; das
                     Ende eines Dokuments wartet je MiB eine Sekunde länger, während das Plug-in
                     es weitergibt)
  --session ID       Sitzungskennung      } Standard: was die Kanalbibliothek findet
  --url URL          Gateway-Adresse      } (Sitzungshost-Module, Solvanta.Channels.ini neben
                     diesem Programm) oder die des Agenten: ws://127.0.0.1:PORT/?agentsecret=GEHEIMNIS
  -h, --help         dieser Text

Der Fortschritt geht auf die Standardausgabe: ein Balken auf einem Terminal, sonst einfache
Zeilen. Fehler sind einzelne Zeilen auf der Standardfehlerausgabe, die die Datei oder den
Drucker nennen. SIGINT oder SIGTERM während eines Auftrags bricht den Auftrag ab (ABORT_PRINT)
und wartet auf dessen Antwort, höchstens die Wartezeit.

Rückgabewerte:
  0    erledigt
  1    lokaler Fehler: eine DATEI kann nicht gelesen werden oder ist leer, die Kanalbibliothek
       kann nicht geladen werden
  2    Aufruffehler
  3    keine Verbindung: die Gegenseite hat innerhalb der Wartezeit nicht geantwortet, oder die
       Verbindung ging verloren (die Meldung sagt, welche Seite: kein Agent, ein Agent ohne sein
       Druck-Plug-in, das Gateway nicht erreicht, oder keine Seite am Gateway mit der Sitzung
       verbunden)
  4    Anfrage abgelehnt: das Plug-in antwortete mit einem Fehler (Code und Text auf stderr)
  5    Druckerfehler: das Plug-in meldete, dass der Drucker versagt hat (Fehlercode 4)
  130  durch SIGINT oder SIGTERM unterbrochen
Jede DATEI wird angesehen, bevor die Verbindung aufgebaut wird: kann eine nicht gelesen werden
oder ist sie leer, wird nichts gesendet (Rückgabewert 1). Bei mehreren DATEIen wird dann jede
versucht (außer die Verbindung geht verloren oder das Programm wird unterbrochen), und der
Rückgabewert ist der des ersten Fehlers.
</translation>
    </message>
    <message>
        <source>(none)</source>
        <translation>(keiner)</translation>
    </message>
    <message>
        <source>no link: no Agent answers at %1 (waited %2 s); start Solvanta.Channels.Agent on the user&apos;s computer. If it is running, it may have taken another port because this one was taken (its window and log name the port it took: put that port in the address), or it refused the Agent secret in the address</source>
        <translation>keine Verbindung: Unter %1 antwortet kein Agent (%2 s gewartet); starten Sie Solvanta.Channels.Agent auf dem Computer des Benutzers. Läuft er bereits, hat er vielleicht einen anderen Port genommen, weil dieser belegt war (sein Fenster und sein Protokoll nennen den Port: tragen Sie ihn in die Adresse ein), oder er hat das Agent-Geheimnis in der Adresse abgelehnt</translation>
    </message>
    <message>
        <source>no link: the Agent at %1 is linked but serves no channel &quot;print&quot; (waited %2 s): its print plug-in is not loaded; put Solvanta.Channels.Print beside the Agent and start the Agent again (its window lists the plug-ins it loaded)</source>
        <translation>keine Verbindung: Der Agent unter %1 ist verbunden, bedient aber keinen Kanal „print“ (%2 s gewartet): Sein Druck-Plug-in ist nicht geladen; legen Sie Solvanta.Channels.Print neben den Agenten und starten Sie den Agenten neu (sein Fenster listet die geladenen Plug-ins)</translation>
    </message>
    <message>
        <source>no link: the gateway connector could not reach its gateway at %1 (waited %2 s); check the gateway address (--url, or url= in [Gateway] of Solvanta.Channels.ini beside solvanta-print) and that the gateway runs and knows this session and its secret</source>
        <translation>keine Verbindung: Der Gateway-Connector hat sein Gateway unter %1 nicht erreicht (%2 s gewartet); prüfen Sie die Gateway-Adresse (--url oder url= in [Gateway] der Solvanta.Channels.ini neben solvanta-print) und ob das Gateway läuft und diese Sitzung und ihr Geheimnis kennt</translation>
    </message>
    <message>
        <source>no link: no page or Agent is linked to this session at the gateway %1 (waited %2 s); open the session&apos;s relay page in the browser on the user&apos;s computer and start the Agent there (an Agent without its print plug-in looks the same from here)</source>
        <translation>keine Verbindung: Am Gateway %1 ist keine Seite und kein Agent mit dieser Sitzung verbunden (%2 s gewartet); öffnen Sie die Relay-Seite der Sitzung im Browser auf dem Computer des Benutzers und starten Sie dort den Agenten (ein Agent ohne Druck-Plug-in sieht von hier aus genauso aus)</translation>
    </message>
    <message>
        <source>no answer from the print plug-in within %1 s: the Agent is linked but does not answer on the channel &quot;print&quot; (its print plug-in is busy or stuck; restart the Agent if it stays so)</source>
        <translation>keine Antwort des Druck-Plug-ins innerhalb von %1 s: Der Agent ist verbunden, antwortet aber nicht auf dem Kanal „print“ (sein Druck-Plug-in ist beschäftigt oder hängt; starten Sie den Agenten neu, wenn es so bleibt)</translation>
    </message>
    <message>
        <source>%1 (printer active)</source>
        <translation>%1 (aktiver Drucker)</translation>
    </message>
    <message>
        <source>%1 (printer %2)</source>
        <translation>%1 (Drucker %2)</translation>
    </message>
    <message>
        <source>idle</source>
        <translation>bereit</translation>
    </message>
    <message>
        <source>printing</source>
        <translation>druckt</translation>
    </message>
    <message>
        <source>paused</source>
        <translation>angehalten</translation>
    </message>
    <message>
        <source>stopped</source>
        <translation>gestoppt</translation>
    </message>
    <message>
        <source>not accepting jobs</source>
        <translation>nimmt keine Aufträge an</translation>
    </message>
</context>
<context>
    <name>tolvik</name>
    <message>
        <source>Lets the applications of your remote desktop sessions print on this computer.</source>
        <translation>Lässt die Anwendungen Ihrer Remote-Desktop-Sitzungen auf diesem Computer drucken.</translation>
    </message>
    <message>
        <source>interrupted while waiting for the link</source>
        <translation>beim Warten auf die Verbindung unterbrochen</translation>
    </message>
    <message>
        <source>interrupted before %1</source>
        <translation>vor %1 unterbrochen</translation>
    </message>
    <message>
        <source>Try &apos;solvanta-print --help&apos;.</source>
        <translation>Siehe &apos;solvanta-print --help&apos;.</translation>
    </message>
    <message>
        <source>; solvanta-print --list shows the printers of the user&apos;s computer</source>
        <translation>; solvanta-print --list zeigt die Drucker des Computers des Benutzers</translation>
    </message>
    <message>
        <source>Allow %1 to use the printers of this computer?</source>
        <translation>Darf %1 die Drucker dieses Computers verwenden?</translation>
    </message>
    <message>
        <source>Port %1 is held by a program of another user (%2); the Agent listens on port %3 instead. A page that still talks to port %1 talks to that program, not to this Agent.</source>
        <translation>Port %1 ist von einem Programm eines anderen Benutzers belegt (%2); der Agent lauscht stattdessen auf Port %3. Eine Seite, die weiterhin Port %1 anspricht, spricht mit jenem Programm, nicht mit diesem Agent.</translation>
    </message>
    <message>
        <source>Allow</source>
        <translation>Zulassen</translation>
    </message>
    <message>
        <source>Deny</source>
        <translation>Ablehnen</translation>
    </message>
    <message>
        <source>&lt; none &gt;</source>
        <translation>&lt; keiner &gt;</translation>
    </message>
    <message>
        <source>Printing</source>
        <translation>Wird gedruckt</translation>
    </message>
    <message>
        <source>Printed</source>
        <translation>Gedruckt</translation>
    </message>
    <message>
        <source>Failed</source>
        <translation>Fehlgeschlagen</translation>
    </message>
    <message>
        <source>Cancelled</source>
        <translation>Abgebrochen</translation>
    </message>
    <message>
        <source>since %1</source>
        <translation>seit %1</translation>
    </message>
    <message>
        <source>no session yet</source>
        <translation>noch keine Sitzung</translation>
    </message>
    <message>
        <source>session %1</source>
        <translation>Sitzung %1</translation>
    </message>
    <message>
        <source>sessions %1</source>
        <translation>Sitzungen %1</translation>
    </message>
    <message>
        <source>job %1</source>
        <translation>Auftrag %1</translation>
    </message>
    <message>
        <source>Plugins:</source>
        <translation>Plug-ins:</translation>
    </message>
    <message>
        <source>Double click on selected item for Setup</source>
        <translation>Doppelklick auf den gewählten Eintrag öffnet die Einrichtung</translation>
    </message>
    <message>
        <source>Connected pages:</source>
        <translation>Verbundene Seiten:</translation>
    </message>
    <message>
        <source>Recent print jobs:</source>
        <translation>Letzte Druckaufträge:</translation>
    </message>
    <message>
        <source>Allowed web pages:</source>
        <translation>Zugelassene Webseiten:</translation>
    </message>
    <message>
        <source>Remove</source>
        <translation>Entfernen</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>Apply</source>
        <translation>Übernehmen</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>About</source>
        <translation>Info</translation>
    </message>
    <message>
        <source>Start at login</source>
        <translation>Bei der Anmeldung starten</translation>
    </message>
    <message>
        <source>Notify about print jobs</source>
        <translation>Über Druckaufträge benachrichtigen</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>%1 (channel %2)</source>
        <translation>%1 (Kanal %2)</translation>
    </message>
    <message>
        <source>%1 (channels %2)</source>
        <translation>%1 (Kanäle %2)</translation>
    </message>
    <message>
        <source>A program with the Agent&apos;s secret</source>
        <translation>Ein Programm mit dem Geheimnis des Agenten</translation>
    </message>
    <message>
        <source>No page is connected</source>
        <translation>Keine Seite ist verbunden</translation>
    </message>
    <message>
        <source>(untitled)</source>
        <translation>(ohne Titel)</translation>
    </message>
    <message>
        <source>No job since the Agent started</source>
        <translation>Kein Auftrag seit dem Start des Agenten</translation>
    </message>
    <message>
        <source>The server is not listening.</source>
        <translation>Der Server ist nicht empfangsbereit.</translation>
    </message>
    <message>
        <source>Listening on %1</source>
        <translation>Empfangsbereit unter %1</translation>
    </message>
    <message>
        <source>Solvanta - Virtual Channel Server</source>
        <translation>Solvanta - Virtueller Kanal-Server</translation>
    </message>
    <message>
        <source>Cannot open the Run key of this user: %1</source>
        <translation>Der Run-Schlüssel dieses Benutzers kann nicht geöffnet werden: %1</translation>
    </message>
    <message>
        <source>Cannot add the Agent&apos;s start at login: %1</source>
        <translation>Der Start des Agenten bei der Anmeldung kann nicht eingerichtet werden: %1</translation>
    </message>
    <message>
        <source>Cannot remove the Agent&apos;s start at login: %1</source>
        <translation>Der Start des Agenten bei der Anmeldung kann nicht entfernt werden: %1</translation>
    </message>
    <message>
        <source>Cannot open the Agent&apos;s settings of this user: %1</source>
        <translation>Die Einstellungen des Agenten für diesen Benutzer können nicht geöffnet werden: %1</translation>
    </message>
    <message>
        <source>Cannot turn off this computer&apos;s start of the Agent at login: %1</source>
        <translation>Der Start des Agenten bei der Anmeldung an diesem Computer kann nicht ausgeschaltet werden: %1</translation>
    </message>
    <message>
        <source>Cannot turn on this computer&apos;s start of the Agent at login: %1</source>
        <translation>Der Start des Agenten bei der Anmeldung an diesem Computer kann nicht eingeschaltet werden: %1</translation>
    </message>
    <message>
        <source>Solvanta - Virtual Channel Server - Printer Setup</source>
        <translation>Solvanta - Virtueller Kanal-Server - Druckereinrichtung</translation>
    </message>
    <message>
        <source>Are you sure you want to discard the changes?</source>
        <translation>Möchten Sie die Änderungen wirklich verwerfen?</translation>
    </message>
    <message>
        <source>Solvanta Remote Desktop / Webdesk Printer:</source>
        <translation>Drucker für Solvanta Remote Desktop / Webdesk:</translation>
    </message>
    <message>
        <source>Redirected Printers:</source>
        <translation>Umgeleitete Drucker:</translation>
    </message>
    <message>
        <source>Reset</source>
        <translation>Zurücksetzen</translation>
    </message>
    <message>
        <source>Printer</source>
        <translation>Drucker</translation>
    </message>
    <message>
        <source>State</source>
        <translation>Status</translation>
    </message>
    <message>
        <source>%1: the job names no printer, and this computer has no default printer to print on</source>
        <translation>%1: Der Auftrag nennt keinen Drucker, und dieser Computer hat keinen Standarddrucker, auf dem er drucken könnte</translation>
    </message>
    <message>
        <source>No printer of this computer is named &quot;%1&quot;; the printers list gives the names of those it has</source>
        <translation>Kein Drucker dieses Computers heißt „%1“; die Druckerliste nennt die Namen der vorhandenen</translation>
    </message>
    <message>
        <source>%1 No printer of this computer is named &quot;%2&quot;; the printers list gives the names of those it has</source>
        <translation>%1 Kein Drucker dieses Computers heißt „%2“; die Druckerliste nennt die Namen der vorhandenen</translation>
    </message>
    <message>
        <source>the printing plug-in stopped</source>
        <translation>das Druck-Plug-in wurde beendet</translation>
    </message>
    <message>
        <source>cancelled by the application</source>
        <translation>von der Anwendung abgebrochen</translation>
    </message>
    <message>
        <source>the browser connection went away</source>
        <translation>die Verbindung zum Browser ist abgebrochen</translation>
    </message>
    <message>
        <source>the application&apos;s channel was closed</source>
        <translation>der Kanal der Anwendung wurde geschlossen</translation>
    </message>
</context>
</TS>
