#pragma once

namespace Qor::Test {

// Puts in the store one account ("muitas") holding `keys` keys with the same certificate,
// `perCompartment` to a compartment, identified "chave-0000", "chave-0001" …, and a
// pre-authorisation of one hour on every `tokenEvery`-th key (none when 0). Any other stored
// account goes first; 0 keys leaves the store without accounts.
void storeManyKeys(int keys, int perCompartment = 100, int tokenEvery = 50);

} // namespace Qor::Test
