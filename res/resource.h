// Resource identifiers shared by the resource script and the program.
#pragma once

#define IDR_TRAYMENU 102
#define IDD_ABOUT 103
#define IDI_IDLE 104
#define IDD_SETTINGS 105
#define IDI_SENT 106
#define IDI_RECEIVED 107

#define IDC_WEB_ADDRESS 1000
#define IDC_ICON_NOTIF_TIME 1001
#define IDC_CLP_TEXT_LEN 1002
#define IDC_TCPIP_PORT 1003
#define IDC_DONT_SEND_TIME 1004
#define IDC_WIN_SHOW 1005
#define IDC_WIN_POS_X 1006
#define IDC_WIN_POS_Y 1007
#define IDC_WIN_SIZE_X 1008
#define IDC_WIN_SIZE_Y 1009
#define IDC_CORNER_TOP_LEFT 1010
#define IDC_CORNER_BOTTOM_LEFT 1011
#define IDC_CORNER_TOP_RIGHT 1012
#define IDC_CORNER_BOTTOM_RIGHT 1013
#define IDC_GRANULARITY 1014
#define IDC_APPLY_WINDOW 1015
#define IDC_RESTORE_DEFAULTS 1016
#define IDC_DEBUG_LOG 1017
#define IDC_PASSWORD 1018
// Controls added after the eleven settings' fields (their places are kept).
#define IDC_SEALED 1019
#define IDC_START_WITH_WINDOWS 1020
#define IDC_PEERS 1021

#define IDM_ABOUT 40001
#define IDM_SETTINGS 40002
#define IDM_STATUS 40003
#define IDM_EXIT 40004
