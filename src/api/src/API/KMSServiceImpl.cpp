/*
 * Keeps the given Parametros for the implementations derived from this base.
 */
#include <Qor/KMS/API/KMSServiceImpl.h>

namespace Qor::KMS::API {

KMSService::impl::impl(const Parametros& parametros) : parametros(parametros) {}

KMSService::impl::~impl() = default;

} // namespace Qor::KMS::API
