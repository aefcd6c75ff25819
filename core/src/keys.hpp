// The node key: its files, its store and the credential-store client.
#pragma once

#include "credential_store.hpp"
#include "key_file.hpp"
#include "key_store.hpp"
#include "secret_bytes.hpp"
