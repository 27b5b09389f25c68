// Identifiers of the printer setup dialog's template (setup_dialog.rc) and its code.
#pragma once

#define IDD_PRINT_SETUP 100
#define IDC_SETUP_LOGO 1001
// The product logo, the Agent's own file (agent/resources/logo.bmp), so both windows show one.
#define IDB_SETUP_LOGO 300
#define IDB_SETUP_LOGO_DE 301 // its subtitle in German
#define IDC_SETUP_LBL_SELECT 1002
#define IDC_SETUP_CMB_SELECTED 1003
#define IDC_SETUP_HELP 1004
#define IDC_SETUP_LBL_SHARED 1005
#define IDC_SETUP_LIST_SHARED 1006
#define IDC_SETUP_BTN_RESET 1007
#define IDC_SETUP_BTN_APPLY 1008
#define IDC_SETUP_BTN_CLOSE 1009
