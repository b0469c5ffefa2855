// Small lookups of the machine that the scanner's parts share: the product's installation folder,
// the user interface's language and the fixed drives a full scan covers.
// Thread-safe: each reads the registry or the machine afresh.
#pragma once

#include <QString>
#include <QStringList>

// "InstallPath" of HKLM\Software\Norvane\Halvrin (32-bit view); empty when missing.
QString GetInstallPath();
// "Language" of HKLM\SOFTWARE\Norvane\Quorvex (32-bit view); empty when missing.
QString GetLanguage();
// The roots of the machine's fixed drives ("C:\", then each further drive), in drive order.
QStringList GetFixedDrives();
