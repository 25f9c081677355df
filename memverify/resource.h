/* Resource identifiers of memverify: the dialog template, the icon and the
 * controls. Plain #defines, so that the resource compiler (memverify.rc)
 * and C++ read the same file; IDC_STATIC marks controls without an ID. */
#ifndef MEMVERIFY_RESOURCE_H
#define MEMVERIFY_RESOURCE_H

#define IDD_MEMVERIFY_DIALOG 102
#define IDR_MAINFRAME        128

#ifndef IDOK
#define IDOK 1
#endif
#ifndef IDCANCEL
#define IDCANCEL 2
#endif
#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
#define IDC_OPEN_LINK     1000
#define IDC_WRITE_MEMORY  1001
#define IDC_VERIFY_MEMORY 1002
#define IDC_CLOSE_LINK    1003
#define IDC_VERIFY_STATUS 1005
#define IDC_STATUS        1006
#define IDC_FILL_00       1007
#define IDC_FILL_55       1008

/* Template 102's own size in dialog units. */
#define MEMVERIFY_DIALOG_CX 320
#define MEMVERIFY_DIALOG_CY 170

#endif
