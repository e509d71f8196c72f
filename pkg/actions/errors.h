#pragma once
// The error values of the hooks engine, created once and tested by identity.

#include "platform/errors/errors.h"

namespace vexmor::actions {

inline const Error ErrInvalidAction = errors::New("invalid action");
inline const Error ErrMissingKeyInProperties = errors::New("missing key in properties");
inline const Error ErrWrongValueType = errors::New("wrong value type");
inline const Error ErrMissingEnvVar = errors::New("missing env var");
inline const Error ErrWebhookRequestFailed = errors::New("webhook request failed");
inline const Error ErrWebhookWrongFormat = errors::New("webhook wrong format");
inline const Error ErrAirflowHookRequestFailed = errors::New("airflow hook request failed");
inline const Error ErrAirflowHookDAGFailed = errors::New("airflow hook DAG failed");

}  // namespace vexmor::actions
