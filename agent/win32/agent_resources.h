// The identifiers of the Agent program's resources (agent.rc), for the resource compiler and the
// code alike.
#pragma once

// The Agent's own icon, at every size Windows asks for; also the program file's icon, being the
// first one.
#define IDI_AGENT 1

// The product logo (agent/resources/logo.bmp, made from logo.svg by make_logo.py) at the top of
// the window, as the Linux window draws it.
#define IDB_LOGO 2
// The same with its subtitle in German (logo_de.bmp), for a German display language.
#define IDB_LOGO_DE 3
