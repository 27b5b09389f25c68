// File names of the deliverables and of the modules they look for, as they are on this platform.
#pragma once

#ifdef _WIN32
#define PLATFORM_CHANNEL_LIBRARY "Solvanta.Channels.dll"
#define PLATFORM_AGENT_PROGRAM "Solvanta.Channels.Agent.exe"
#define PLATFORM_PRINT_PLUGIN "Solvanta.Channels.Print.dll"
// Matches by extension alone, so the channel library and the two modules below fit it as well as
// the print plugin.
#define PLATFORM_PLUGIN_PATTERN "*.dll"
#define PLATFORM_WEBDESK_MODULE "solvanta.webdesk.dll"
#define PLATFORM_TSLINK_MODULE "solvanta.channels.tslink.dll"
#define PLATFORM_GW_CONNECTOR_PROGRAM "Solvanta.Channels.GwConnector.exe"
#define PLATFORM_XPS_RENDER_PROGRAM "Solvanta.Channels.Print.XpsRender.exe"
// A single char, unlike the string literals above, so it cannot be joined to them by literal
// concatenation.
#define PLATFORM_PATH_DELIMITER '\\'
#else
#define PLATFORM_CHANNEL_LIBRARY "libSolvanta.Channels.so"
#define PLATFORM_AGENT_PROGRAM "Solvanta.Channels.Agent"
#define PLATFORM_PRINT_PLUGIN "Solvanta.Channels.Print.so"
#define PLATFORM_PLUGIN_PATTERN "*.so"
// File names are case-sensitive here, so the lower-case spelling must match the file on disk
// exactly.
#define PLATFORM_WEBDESK_MODULE "solvanta.webdesk.so"
#define PLATFORM_TSLINK_MODULE "solvanta.channels.tslink.so"
#define PLATFORM_GW_CONNECTOR_PROGRAM "Solvanta.Channels.GwConnector"
#define PLATFORM_XPS_RENDER_PROGRAM "Solvanta.Channels.Print.XpsRender"
#define PLATFORM_PATH_DELIMITER '/'
#endif
