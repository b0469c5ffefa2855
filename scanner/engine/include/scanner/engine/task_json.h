// Reading the engine's task texts: members of the detection, progress, error and completion
// texts as the adapter uses them, the infection record a detection fills, and the statistics a
// progress or completion gives a task. A member that is missing or of another type reads as
// missing. Thread-safe (no state).
#pragma once

#include <QByteArray>
#include <QString>
#include <QVariantMap>
#include <cstddef>
#include <cstdint>

class Infection;
class InfectedObject;
class ScanningTask;

namespace task_json {

// The member as an integer; 0 when it is missing or no integral number.
qlonglong Integer(const QVariantMap& map, const char* name);
// Whether the member is an integral number.
bool HasInteger(const QVariantMap& map, const char* name);
// The member as a text; empty when it is missing or no text.
QString Text(const QVariantMap& map, const char* name);
bool HasText(const QVariantMap& map, const char* name);
// Whether the member is an object.
bool HasObject(const QVariantMap& map, const char* name);
// The member as an object; empty when it is missing or no object.
QVariantMap Object(const QVariantMap& map, const char* name);
// The object of a JSON text; empty when the text is not one JSON object.
QVariantMap ParseObject(const QString& text);
// The object of a UTF-8 JSON text, as ParseObject reads the text decoded.
QVariantMap ParseObjectFromUtf8(const char* data, size_t size);
// Whether every byte is a printable ASCII character (0x20 to 0x7E).
bool IsPrintableAscii(const char* data, size_t size);
// The same as ParseObject with every text in it made printable: the detection, removal-event and
// scan-error texts are read this way.
QVariantMap ParsePrintableObject(const QByteArray& utf8);

}  // namespace task_json

// Decodes UTF-8 and replaces every character Unicode does not class as printable (control,
// format, surrogate, private-use and unassigned) by "_".
QString PrintableTextFromUtf8(const QByteArray& utf8);
QString PrintableText(const QString& text);

// 1 "malware"; 2 "spyware" or "hostsfile"; 3 "riskware"; 4 "cookie"; 0 any other text.
int InfectionTypeFromName(const QString& name);
// Kind 1 (system-wide) with an empty name without "obj"; else kind 1 for "systemwide" 1 and 2
// otherwise, named by "ref".
InfectedObject CreateInfectedObjectFromJson(const QVariantMap& map);
void SetInfectionTypeFromJson(Infection* record, const QVariantMap& map, bool fromAlert);
void SetRecommendedActionFromJson(Infection* record, const QVariantMap& map);
void SetAllowedActionsFromJson(Infection* record, const QVariantMap& map);
// The reason text of a behavioural-protection block's "Reason".
QString SentrelReasonText(int reason);
// The object of an alert's text; empty when the text is not JSON or not an object.
QVariantMap ParseAlertObject(const QByteArray& utf8);

// Object, type, terminal session, action, allowed actions and name of a detection.
void FillInfectionFromJson(Infection* record, const QVariantMap& map, bool fromAlert);
// Progress from "stats"; for a scan also its scanned items and current item.
void ApplyTaskStatistics(ScanningTask* task, const QVariantMap& map);
