// tokenmod against what it stands on and what it stands beside, printed side by side:
//  - C_Sign through tokenmod with a cached pre-authorisation, against the bare kept-alive HTTPS
//    POST of the same signature to the same local kms-sim: wall time, and the calling thread's
//    CPU time (goal: C_Sign's CPU <= 2 x the bare request's); and the check of a signature
//    against the key's public key alone, which every C_Sign makes, against both;
//  - a whole "pkcs11-tool --list-slots" process with one stored key, against the same command
//    with SoftHSM2 holding one key: the processes' CPU time, median of paired runs taken in
//    alternating order (goal: ratio <= 2);
//  - C_Initialize + C_GetSlotList with 1,000 stored keys in a new process (goal <= 50 ms) and
//    again in a process that did it before, and a C_FindObjects pass over all their tokens
//    (goal <= 5 ms);
//  - the same calls on SoftHSM2 holding 1,000 keys;
//  - what a browser does at its start, in new processes taken in alternating order with
//    SoftHSM2 holding as many keys and certificates: C_Initialize + C_GetSlotList, a search over
//    every object of every slot and the label, id, subject and value of every certificate
//    (goal <= 50 ms, and below SoftHSM2's).
//
//   pkcs11 [N=1000] [rounds=3]
//
// Runs in a private machine (temporary HOME, XDG folders and machine root), whose installation
// holds the CA bundle a user's does: the system's certificates and the local service's CA.
#include "AssinaturaDireta.h"
#include "KmsSim.h"
#include "KmsSimLogin.h"
#include "TestEnvironment.h"
#include "TestStore.h"

#include <Qor/KMS/API/Chave.h>
#include <Qor/KMS/API/Credenciais/TokenAssinatura.h>
#include <Qor/KMS/Conf/InstallConf.h>
#include <Qor/KMS/Conf/VudIvaConf.h>

#include <p11-kit/pkcs11.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

using Qor::Bench::Clock;
using Qor::Bench::seconds;

namespace {

// Both are absolute paths: cpuDoProcesso hands the program to posix_spawn, which does not search
// PATH. The SoftHSM2 path is loaded here with dlopen and is also passed to pkcs11-fresh and
// pkcs11-tool, so the three measure the same library.
const char* const SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so";
const char* const PKCS11_TOOL = "/usr/bin/pkcs11-tool";

// Two compartments with different jobs: the single key of c-bench makes the signatures, while the
// 1,000 keys of c-mil give the start-up and search figures their size. Together they are the 1,001
// keys that main announces. The names and tokens here are repeated in main's KmsSimLogin,
// preAutoriza and Bare calls and have to change with them.
const char* const semente = R"({
  "settings": {"maxPreAuthorizations": 5},
  "accounts": [{"username": "bench", "accessToken": "tok-bench", "refreshToken": "refresh-bench",
    "compartments": [
      {"uuid": "c-bench", "identificador": "bench", "tipo": "PIN", "pin": "1234",
       "keys": [{"uuid": "k-bench", "identificador": "bench", "bits": 2048}]},
      {"uuid": "c-mil", "identificador": "mil", "tipo": "PIN", "pin": "1234",
       "keyCount": 1000, "keyCountBits": 1024, "keyPrefix": "mil"}]}]})";

// Turns a return value other than CKR_OK into an exception that main prints, ending the run, so no
// figure is built on a failed call. The code is shown in hexadecimal as the PKCS#11 header lists
// it: a wrong PIN at login, CKR_PIN_INCORRECT, reads "C_Login: 0xa0".
void exige(CK_RV rv, const char* passo)
{
    if (rv != CKR_OK)
        throw std::runtime_error(std::string(passo) + ": 0x" + [rv] {
            // An unsigned long has at most 16 hexadecimal digits, so 32 bytes hold it with room
            // for the terminator.
            char t[32];
            std::snprintf(t, sizeof t, "%lx", rv);
            return std::string(t);
        }());
}

// Owns one loaded PKCS#11 module. It does not initialise or finalise it: callers pair C_Initialize
// with C_Finalize themselves, since those calls are part of what is timed. Pass it by reference,
// because a copy would close the same handle a second time.
struct Modulo {
    explicit Modulo(const char* caminho)
    {
        // RTLD_LOCAL keeps the two modules apart, as both export the same C_ names into one
        // process. RTLD_NOW binds the symbols here, so that work does not fall into a call timed
        // later.
        so = dlopen(caminho, RTLD_NOW | RTLD_LOCAL);
        if (!so)
            throw std::runtime_error(dlerror());
        // This is the one function looked up by name. The standard allows calling it before
        // C_Initialize, and the others are reached through the table it returns.
        auto obtem = reinterpret_cast<CK_C_GetFunctionList>(dlsym(so, "C_GetFunctionList"));
        exige(obtem(&f), "C_GetFunctionList");
    }
    // The function table lives in the module, so f must not be used after this.
    ~Modulo() { dlclose(so); }

    // The slots that hold a token. Needs an initialised module. The first call asks how many there
    // are and the second fills the list; inicializacao times both as its C_GetSlotList step.
    std::vector<CK_SLOT_ID> slots()
    {
        CK_ULONG n = 0;
        exige(f->C_GetSlotList(CK_TRUE, nullptr, &n), "C_GetSlotList");
        std::vector<CK_SLOT_ID> v(n);
        exige(f->C_GetSlotList(CK_TRUE, v.data(), &n), "C_GetSlotList");
        // The second call writes back how many slots it filled, so entries it left unused are
        // dropped.
        v.resize(n);
        return v;
    }
    // Every object of a session's token, found with an empty template.
    CK_ULONG todos(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* primeiro = nullptr, CK_OBJECT_CLASS classe = 0)
    {
        // A class of 0 stands for "no filter" here. It is also the value of CKO_DATA, so this
        // method cannot search for data objects alone.
        CK_ATTRIBUTE modelo{CKA_CLASS, &classe, sizeof classe};
        // With a count of 0 the template is ignored and every object the session may see matches;
        // with 1 the class filters the search.
        exige(f->C_FindObjectsInit(s, &modelo, classe ? 1 : 0), "C_FindObjectsInit");
        // Handles come in batches of 64 until a call returns none. If each batch is filled, 3,000
        // objects take 46 full batches, one of 56 and an empty one: 48 calls, all part of the
        // timed search.
        CK_OBJECT_HANDLE h[64];
        CK_ULONG n = 0, total = 0;
        do {
            exige(f->C_FindObjects(s, h, 64, &n), "C_FindObjects");
            // The total is still 0 only until the first batch is counted, so this keeps the first
            // handle of the whole search. When nothing matches, the caller's variable is left as
            // it was.
            if (total == 0 && n > 0 && primeiro)
                *primeiro = h[0];
            total += n;
        } while (n > 0);
        // A session runs one search at a time. Without this call the next C_FindObjectsInit on the
        // same session would be refused, and main searches the same sessions again and again.
        exige(f->C_FindObjectsFinal(s), "C_FindObjectsFinal");
        return total;
    }

    // The dlopen handle, closed by the destructor.
    void* so = nullptr;
    // The module's own function table, filled by the constructor and not freed here.
    CK_FUNCTION_LIST* f = nullptr;
};

double ms(double s) { return 1000 * s; }

// C_Initialize + C_GetSlotList, best of a few runs (the first run of a process is set-up).
double inicializacao(Modulo& m, std::size_t& slots)
{
    // Starts above any plausible time, so the first run replaces it.
    double melhor = 1e9;
    for (int i = 0; i < 5; ++i) {
        // The lambda also stores the slot count, so the caller gets the number seen by the last
        // run. Only the wall time is used.
        const auto [t, cpu] = seconds([&] {
            exige(m.f->C_Initialize(nullptr), "C_Initialize");
            slots = m.slots().size();
        });
        melhor = std::min(melhor, t);
        // Outside the timed part, but needed on each turn: a second C_Initialize without it
        // returns CKR_CRYPTOKI_ALREADY_INITIALIZED, which exige throws on. The module is therefore
        // left finalised, and the caller must initialise it before further use.
        exige(m.f->C_Finalize(nullptr), "C_Finalize");
    }
    return melhor;
}

// Reads one number of the key as big-endian bytes without leading zeros, the form PKCS#11 uses for
// big integers. A public exponent of 65537, for example, becomes the three bytes 01 00 01.
std::vector<unsigned char> bn(EVP_PKEY* k, const char* nome)
{
    // Starting from null makes OpenSSL allocate the number, which is why it is freed below.
    BIGNUM* b = nullptr;
    EVP_PKEY_get_bn_param(k, nome, &b);
    std::vector<unsigned char> v(BN_num_bytes(b));
    BN_bn2bin(b, v.data());
    BN_free(b);
    return v;
}

// A self-signed certificate of the key, as DER.
std::vector<unsigned char> certificadoDe(EVP_PKEY* k)
{
    X509* x = X509_new();
    X509_set_version(x, X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // This pointer belongs to the certificate: the entries go straight into its subject and the
    // name is not freed separately.
    X509_NAME* nome = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(nome, "C", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("BR"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(nome, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Bench"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(nome, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
    // Using the subject as issuer is what makes the certificate self-signed; the call stores a
    // copy of the name.
    X509_set_issuer_name(x, nome);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 365L * 24 * 3600);
    X509_set_pubkey(x, k);
    // Signing comes last because the signature covers the fields set above; a later change to them
    // would make it invalid.
    X509_sign(x, k, EVP_sha256());
    // A null output pointer makes i2d_X509 allocate the buffer, which is then released with
    // OPENSSL_free.
    unsigned char* der = nullptr;
    const int n = i2d_X509(x, &der);
    // An encoding error gives a negative length, which is raised to 0 here and so yields an empty
    // vector.
    std::vector<unsigned char> v(der, der + std::max(n, 0));
    OPENSSL_free(der);
    X509_free(x);
    return v;
}

// The DER form of one name of a certificate, as CKA_SUBJECT and CKA_ISSUER want it. The getter
// passed in chooses which name is read.
std::vector<unsigned char> nomeDe(const std::vector<unsigned char>& certificado, X509_NAME* (*nome)(const X509*))
{
    // d2i_X509 moves the pointer it is given past what it has read, so it gets a separate one.
    const unsigned char* p = certificado.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(certificado.size()));
    unsigned char* der = nullptr;
    const int n = i2d_X509_NAME(nome(x), &der);
    std::vector<unsigned char> v(der, der + std::max(n, 0));
    OPENSSL_free(der);
    X509_free(x);
    return v;
}

// A SoftHSM2 token of its own, holding `chaves` copies of one RSA key under different ids, each
// with its public key and certificate, as tokenmod shows a key.
void preparaSoftHsm(Modulo& m, int chaves)
{
    exige(m.f->C_Initialize(nullptr), "softhsm C_Initialize");
    CK_SLOT_ID slot = m.slots().at(0);
    // A token label is exactly 32 characters, padded with blanks and without a terminating zero,
    // hence the fill before the five letters are copied in.
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "bench", 5);
    exige(m.f->C_InitToken(slot, (CK_UTF8CHAR*)"so-pin", 6, label), "C_InitToken");
    // SoftHSM2 gives a token a new slot number when it is initialised, so the number read before
    // C_InitToken cannot be relied on and the list is read again.
    slot = m.slots().at(0);
    CK_SESSION_HANDLE s;
    // Read-write, because setting the PIN and creating token objects are both refused in a
    // read-only session.
    exige(m.f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), "C_OpenSession");
    // Only the security officer can set the user's first PIN, and a token has one kind of user
    // logged in at a time. So the officer logs in, sets the PIN and logs out before the user logs
    // in to create the objects.
    exige(m.f->C_Login(s, CKU_SO, (CK_UTF8CHAR*)"so-pin", 6), "C_Login SO");
    exige(m.f->C_InitPIN(s, (CK_UTF8CHAR*)"1234", 4), "C_InitPIN");
    exige(m.f->C_Logout(s), "C_Logout");
    exige(m.f->C_Login(s, CKU_USER, (CK_UTF8CHAR*)"1234", 4), "C_Login");

    // One key pair is generated and stored under every id, which avoids generating an RSA key for
    // each of the entries.
    EVP_PKEY* k = EVP_RSA_gen(2048);
    auto n = bn(k, OSSL_PKEY_PARAM_RSA_N), e = bn(k, OSSL_PKEY_PARAM_RSA_E), d = bn(k, OSSL_PKEY_PARAM_RSA_D),
         p = bn(k, OSSL_PKEY_PARAM_RSA_FACTOR1), q = bn(k, OSSL_PKEY_PARAM_RSA_FACTOR2),
         dp = bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT1), dq = bn(k, OSSL_PKEY_PARAM_RSA_EXPONENT2),
         qi = bn(k, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    const std::vector<unsigned char> certificado = certificadoDe(k);
    // The numbers and the certificate have been copied out as bytes by now, so the OpenSSL key is
    // no longer needed.
    EVP_PKEY_free(k);
    const std::vector<unsigned char> sujeito = nomeDe(certificado, X509_get_subject_name);
    // PKCS#11 takes the serial number in its DER encoding, not as a bare number. It has to agree
    // with the serial that certificadoDe sets.
    const std::vector<unsigned char> serial = {0x02, 0x01, 0x01};
    CK_OBJECT_CLASS classe = CKO_PRIVATE_KEY, publica = CKO_PUBLIC_KEY, classeCert = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE x509 = CKC_X_509;
    CK_KEY_TYPE tipo = CKK_RSA;
    CK_BBOOL sim = CK_TRUE, nao = CK_FALSE;
    for (int i = 0; i < chaves; ++i) {
        // The same id goes on the private key, the public key and the certificate of one turn,
        // which is how PKCS#11 applications match them: "chave-0" for the first three objects,
        // "chave-1" for the next three. The templates hold pointers into this string, so it must
        // outlive the three C_CreateObject calls.
        std::string id = "chave-" + std::to_string(i);
        // CKA_TOKEN stores the object in the token rather than in the session, so it outlasts
        // C_Finalize and new processes find it. CKA_PRIVATE is false so that sessions without a
        // login can find the key and sign with it, as main's session does.
        CK_ATTRIBUTE modelo[] = {
            {CKA_CLASS, &classe, sizeof classe}, {CKA_KEY_TYPE, &tipo, sizeof tipo},
            {CKA_TOKEN, &sim, 1}, {CKA_PRIVATE, &nao, 1}, {CKA_SIGN, &sim, 1},
            {CKA_ID, id.data(), id.size()}, {CKA_LABEL, id.data(), id.size()},
            {CKA_MODULUS, n.data(), n.size()}, {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
            {CKA_PRIVATE_EXPONENT, d.data(), d.size()}, {CKA_PRIME_1, p.data(), p.size()},
            {CKA_PRIME_2, q.data(), q.size()}, {CKA_EXPONENT_1, dp.data(), dp.size()},
            {CKA_EXPONENT_2, dq.data(), dq.size()}, {CKA_COEFFICIENT, qi.data(), qi.size()},
        };
        // Required by C_CreateObject but not read afterwards; main finds the key again by
        // searching.
        CK_OBJECT_HANDLE h;
        exige(m.f->C_CreateObject(s, modelo, sizeof modelo / sizeof *modelo, &h), "C_CreateObject");
        CK_ATTRIBUTE chavePublica[] = {
            {CKA_CLASS, &publica, sizeof publica}, {CKA_KEY_TYPE, &tipo, sizeof tipo},
            {CKA_TOKEN, &sim, 1}, {CKA_PRIVATE, &nao, 1}, {CKA_VERIFY, &sim, 1},
            {CKA_ID, id.data(), id.size()}, {CKA_LABEL, id.data(), id.size()},
            {CKA_MODULUS, n.data(), n.size()}, {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
        };
        exige(m.f->C_CreateObject(s, chavePublica, sizeof chavePublica / sizeof *chavePublica, &h), "C_CreateObject");
        // The casts are there because a PKCS#11 attribute holds a plain void pointer; creating an
        // object only reads the values.
        CK_ATTRIBUTE cert[] = {
            {CKA_CLASS, &classeCert, sizeof classeCert}, {CKA_CERTIFICATE_TYPE, &x509, sizeof x509},
            {CKA_TOKEN, &sim, 1}, {CKA_PRIVATE, &nao, 1},
            {CKA_ID, id.data(), id.size()}, {CKA_LABEL, id.data(), id.size()},
            {CKA_SUBJECT, const_cast<unsigned char*>(sujeito.data()), sujeito.size()},
            {CKA_ISSUER, const_cast<unsigned char*>(sujeito.data()), sujeito.size()},
            {CKA_SERIAL_NUMBER, const_cast<unsigned char*>(serial.data()), serial.size()},
            {CKA_VALUE, const_cast<unsigned char*>(certificado.data()), certificado.size()},
        };
        exige(m.f->C_CreateObject(s, cert, sizeof cert / sizeof *cert, &h), "C_CreateObject");
    }
    // Finalising closes the session and ends the login, leaving the module ready for the
    // C_Initialize that inicializacao times.
    exige(m.f->C_Finalize(nullptr), "softhsm C_Finalize");
}

// Takes a copy, so sorting leaves the caller's order alone. For an even count it averages the two
// middle values: 3, 1, 2, 10 sorts to 1, 2, 3, 10 and gives 2.5. The vector must not be empty.
double mediana(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

extern "C" char** environ;

// Runs a program to its end with some variables of the environment changed and its output
// dropped; returns the CPU seconds (user and system) it used.
double cpuDoProcesso(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env)
{
    std::vector<std::string> ambiente;
    for (char** e = environ; *e != nullptr; ++e) {
        // Variables that the caller sets are left out here and added below, because two entries
        // with one name would leave it to the child which one counts.
        const std::string var = *e;
        if (env.count(var.substr(0, var.find('='))) == 0)
            ambiente.push_back(var);
    }
    for (const auto& [nome, valor] : env)
        ambiente.push_back(nome + "=" + valor);
    // These arrays only point into argv and ambiente, so neither may change until the process has
    // been started. Each ends with the null pointer that posix_spawn expects.
    std::vector<char*> args, envp;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& a : ambiente)
        envp.push_back(const_cast<char*>(a.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t acoes;
    posix_spawn_file_actions_init(&acoes);
    // Discarding both streams keeps terminal output from mixing with the report and from weighing
    // on the measured CPU time.
    posix_spawn_file_actions_addopen(&acoes, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&acoes, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int erro = posix_spawn(&pid, args[0], &acoes, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&acoes);
    // posix_spawn returns the error number itself, so there is no need to look at errno.
    if (erro != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    rusage uso{};
    // wait4 reports the usage of this one child, where getrusage for children would add up all
    // those run so far. A child ended by a signal or with a non-zero status throws, so a failed
    // run never enters a median.
    if (wait4(pid, &status, 0, &uso) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(argv[0] + " failed");
    // User and system time are added, seconds and microseconds apart: 12,000 us of user and 8,000
    // us of system time give 0.020 s.
    return static_cast<double>(uso.ru_utime.tv_sec + uso.ru_stime.tv_sec) +
           static_cast<double>(uso.ru_utime.tv_usec + uso.ru_stime.tv_usec) / 1e6;
}

// Paired runs of two commands, in alternating order: the median CPU seconds of each and the
// median of the pairs' ratios (a over b).
struct Pareado {
    // The ratio is the median of each pair's ratio, not a divided by b, and the two can differ:
    // the pairs 2/1, 3/3 and 4/1 have medians 3 and 1, but the ratios 2, 1 and 4 have median 2.
    double a, b, razao;
};
Pareado pareados(int pares, const std::function<double()>& a, const std::function<double()>& b)
{
    std::vector<double> va, vb, razoes;
    // One run of each is thrown away, so that neither command pays for cold file caches in the
    // first measured pair.
    a();
    b();
    for (int i = 0; i < pares; ++i) {
        double x, y;
        // Swapping the order on each turn spreads any drift of the machine, or any advantage of
        // going second, over both commands. Whichever runs first, x is a's time and y is b's.
        if (i % 2 == 0) {
            x = a();
            y = b();
        } else {
            y = b();
            x = a();
        }
        va.push_back(x);
        vb.push_back(y);
        razoes.push_back(x / y);
    }
    return {mediana(va), mediana(vb), mediana(razoes)};
}

// C_Initialize + C_GetSlotList in new processes: the median load time, wall and CPU time.
struct Fresco {
    // Median seconds: loading the library, then wall and CPU time of the two calls.
    double carga, inicio, cpu;
    unsigned long slots;
};
Fresco fresco(const std::string& modulo, int vezes)
{
    // A process can only be new once, so each sample comes from its own run of pkcs11-fresh and
    // the loop collects one value of each kind per run. At least one run is needed for the
    // medians.
    std::vector<double> cargas, inicios, cpus;
    unsigned long slots = 0;
    for (int i = 0; i < vezes; ++i) {
        // The path is quoted because the command is built as a line of text.
        const std::string linha = Qor::Test::capture(std::string(PKCS11_FRESH) + " '" + modulo + "'");
        double carga = 0, inicio = 0, cpu = 0;
        // All four numbers must be read; anything else, such as the empty output of a failed
        // helper, stops the bench with the text received. The slot count kept is the last run's.
        if (std::sscanf(linha.c_str(), "%lf %lf %lf %lu", &carga, &inicio, &cpu, &slots) != 4)
            throw std::runtime_error("pkcs11-fresh: " + linha);
        cargas.push_back(carga);
        inicios.push_back(inicio);
        cpus.push_back(cpu);
    }
    return {mediana(cargas), mediana(inicios), mediana(cpus), slots};
}

// The start of a browser in new processes, each module's runs taken in alternating order: the
// medians and the spread of the sequence's wall and CPU time, the objects and certificates.
struct Inicio {
    // One entry per run, in seconds; the two counts below hold only the latest run's values.
    std::vector<double> tempos, cpus;
    unsigned long objetos = 0, certificados = 0;
};
void inicioDeNavegador(const std::string& modulo, Inicio& inicio)
{
    // The extra argument makes pkcs11-fresh go on to the search and add four more numbers to its
    // line.
    const std::string linha = Qor::Test::capture(std::string(PKCS11_FRESH) + " '" + modulo + "' busca");
    double carga = 0, init = 0, cpuInit = 0, tempo = 0, cpu = 0;
    unsigned long slots = 0;
    // The first four numbers are read only to reach the rest. The time kept runs from C_Initialize
    // to the end of the search, so it includes the initialisation but not the loading of the
    // library.
    if (std::sscanf(linha.c_str(), "%lf %lf %lf %lu %lf %lf %lu %lu", &carga, &init, &cpuInit, &slots, &tempo,
                    &cpu, &inicio.objetos, &inicio.certificados) != 8)
        throw std::runtime_error("pkcs11-fresh busca: " + linha);
    inicio.tempos.push_back(tempo);
    inicio.cpus.push_back(cpu);
}

} // namespace

// Measures in a fixed order: tokenmod in new processes, then in this one, then the public-key
// check, SoftHSM2, the browser sequence and the whole pkcs11-tool processes. The comparison table
// is printed only after the last of them, so a failure on the way leaves just the progress and
// round lines.
int main(int argc, char** argv)
{
    try {
        // atoi gives 0 for text that is not a number, which the range check below then rejects.
        const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
        const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
        if (n < 1 || rounds < 1 || n > 100000 || rounds > 100) {
            std::cerr << "usage: pkcs11 [N 1..100000] [rounds 1..100]\n";
            return 64;
        }
        // Comes before everything else because the login, the store and the modules work inside
        // its temporary folders; being declared first, it is also destroyed last.
        Qor::Test::TestEnvironment ambiente;
        std::printf("preparing kms-sim with 1,001 keys and the store...\n");
        Qor::Test::KmsSim sim(semente);
        Qor::Test::KmsSimLogin login(sim, "bench", "tok-bench", "refresh-bench");
        const int aquecimento = 20;
        // Covers both sides, which sign with the same token: each makes n * rounds signatures plus
        // the warm-up. With the defaults that is 2 * (3000 + 20) + 10 = 6050. One of the 10 spare
        // ones goes to the signature made for the public-key check.
        login.preAutoriza("c-bench", "1234", static_cast<std::uint32_t>(2 * (n * rounds + aquecimento) + 10), 3600);
        // The installation's CA bundle as a user's holds it: the system's certificates, beside the
        // local service's CA that the login wrote.
        const std::string bundle = Qor::KMS::Conf::InstallConf::configPath() + "/cacerts.pem";
        // Has to follow the login, which writes the file being extended here.
        Qor::Test::writeFile(bundle, Qor::Test::readFile(bundle) + Qor::Test::readFile(CA_DO_SISTEMA));
        // Read after the pre-authorisation, so the bare request can present the token directly.
        const std::string token =
            Qor::KMS::Conf::VudIvaConf::getInstance().tokenAssinatura("k-bench")->getValor();

        std::vector<unsigned char> hash(SHA256_DIGEST_LENGTH);
        const std::string documento = "documento de referência";
        SHA256(reinterpret_cast<const unsigned char*>(documento.data()), documento.size(), hash.data());
        // CKM_RSA_PKCS only pads and signs what it is given, so the caller must put the DigestInfo
        // prefix before the hash itself. The result is 19 + 32 = 51 bytes, and both modules sign
        // it.
        std::vector<unsigned char> digestInfo = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
        digestInfo.insert(digestInfo.end(), hash.begin(), hash.end());

        // The store of a user with one key, beside the bench's own, for the whole-process start.
        const std::string tmp = Qor::Test::TestEnvironment::current().tmp();
        // The copy is made after the login and the pre-authorisation, so it has everything the
        // full store has before the other keys are deleted from it.
        const std::string dados = std::getenv("XDG_DATA_HOME");
        const std::string umaChave = tmp + "/uma-chave";
        Qor::Test::run("cp -a '" + dados + "' '" + umaChave + "'");
        const std::string banco = Qor::KMS::Conf::VudIvaConf::getInstance().dbPath();
        // Cutting the data folder off the database's path leaves its place inside any copy:
        // /x/data/app/keys.db with /x/data becomes /app/keys.db. This relies on the database lying
        // under XDG_DATA_HOME.
        Qor::Test::execDb(umaChave + banco.substr(dados.size()), "DELETE FROM chave_usuario WHERE uuid <> 'k-bench'");

        std::printf("starting tokenmod in new processes...\n");
        const Fresco novo = fresco(TOKENMOD_PATH, 7);

        Modulo tokenmod(TOKENMOD_PATH);
        // Timed on its own, because the best of five that inicializacao returns would hide the
        // cost of the first call in this process.
        const auto [primeiro, cpuPrimeiro] = seconds([&] { exige(tokenmod.f->C_Initialize(nullptr), "C_Initialize"); });
        exige(tokenmod.f->C_Finalize(nullptr), "C_Finalize");
        std::size_t slots = 0;
        const double init = inicializacao(tokenmod, slots);

        // The module stays initialised from here until the signatures are done, and the sessions
        // opened below last as long.
        exige(tokenmod.f->C_Initialize(nullptr), "C_Initialize");
        const auto ids = tokenmod.slots();
        // Kept in the order of ids, so sessoes[i] is the session on slot ids[i]; the search for
        // the signing token depends on it.
        std::vector<CK_SESSION_HANDLE> sessoes;
        for (CK_SLOT_ID id : ids) {
            CK_SESSION_HANDLE s;
            exige(tokenmod.f->C_OpenSession(id, CKF_SERIAL_SESSION, nullptr, nullptr, &s), "C_OpenSession");
            sessoes.push_back(s);
        }
        CK_ULONG objetos = 0;
        // An untimed search before the measured passes.
        tokenmod.todos(sessoes[0]);
        double busca = 1e9;
        for (int i = 0; i < 5; ++i)
            busca = std::min(busca, seconds([&] {
                            // Reset on each pass, so the number reported is that of one pass and
                            // not the sum of five.
                            objetos = 0;
                            for (CK_SESSION_HANDLE s : sessoes)
                                objetos += tokenmod.todos(s);
                        }).first);

        // The signing session: the token labelled "bench".
        CK_SESSION_HANDLE assinante = 0;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            CK_TOKEN_INFO info;
            exige(tokenmod.f->C_GetTokenInfo(ids[i], &info), "C_GetTokenInfo");
            // Labels are padded with blanks, so the sixth character tells "bench" from a longer
            // label that merely begins with it, such as "bench2". If no token matches, the session
            // stays 0, which is no valid handle, and the search below fails.
            if (std::string(reinterpret_cast<char*>(info.label), 6) == "bench ")
                assinante = sessoes[i];
        }
        CK_OBJECT_HANDLE chave = 0;
        tokenmod.todos(assinante, &chave, CKO_PRIVATE_KEY);
        CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
        // A host starts every signature with C_SignInit (a module may end the operation with it).
        auto assina = [&](Modulo& m, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE k) {
            exige(m.f->C_SignInit(s, &rsa, k), "C_SignInit");
            // 512 bytes hold the signature of an RSA key of up to 4096 bits; the 2048-bit key used
            // here needs 256. A buffer that is large enough also lets one C_Sign call finish the
            // operation, with no earlier call to ask for the length.
            std::vector<unsigned char> assinatura(512);
            CK_ULONG tamanho = assinatura.size();
            exige(m.f->C_Sign(s, digestInfo.data(), digestInfo.size(), assinatura.data(), &tamanho), "C_Sign");
        };
        // Uses the same key, token and hash as the module, so the difference between the two is
        // the module's own work.
        Qor::Bench::Bare bare(sim.url(), sim.caFile(), "tok-bench", "k-bench", token,
                              Qor::Bench::corpoAssinatura("pkcs11", "assinatura de referência", hash));
        // Leaves first-use costs, such as opening the connection, out of the rounds. These
        // signatures also use up pre-authorisations and are counted in the number requested above.
        for (int i = 0; i < aquecimento; ++i) {
            assina(tokenmod, assinante, chave);
            bare.sign();
        }
        double tModulo = 0, tDireto = 0, cpuModulo = 0, cpuDireto = 0;
        for (int r = 0; r < rounds; ++r) {
            // Each round times a block of n signatures through the module and then a block of bare
            // requests, so slow changes in the machine touch both. The sums over all rounds feed
            // the table; the line printed here shows how steady the rounds are.
            const auto [m, mCpu] = seconds([&] { for (int i = 0; i < n; ++i) assina(tokenmod, assinante, chave); });
            const auto [d, dCpu] = seconds([&] { for (int i = 0; i < n; ++i) bare.sign(); });
            std::printf("round %d: tokenmod C_Sign %.1f/s, bare HTTPS %.1f/s\n", r + 1, n / m, n / d);
            tModulo += m;
            tDireto += d;
            cpuModulo += mCpu;
            cpuDireto += dCpu;
        }
        // The module's check of each signature against the key's public key, alone, on a
        // signature the service made: what it adds to every C_Sign above.
        std::vector<unsigned char> assinada(512);
        CK_ULONG tamanhoAssinada = assinada.size();
        exige(tokenmod.f->C_SignInit(assinante, &rsa, chave), "C_SignInit");
        exige(tokenmod.f->C_Sign(assinante, digestInfo.data(), digestInfo.size(), assinada.data(), &tamanhoAssinada),
              "C_Sign");
        // Cut to the real length, since the unused rest of the buffer would otherwise be checked
        // as part of the signature.
        assinada.resize(tamanhoAssinada);
        // The check below works on the stored key without the module, so the module is shut down
        // first.
        exige(tokenmod.f->C_Finalize(nullptr), "C_Finalize");
        const auto guardada = Qor::KMS::Conf::VudIvaConf::getInstance().getChave("k-bench", false);
        const Qor::KMS::API::ContextoDeAssinatura::Hash resumo(hash, Qor::KMS::API::ContextoDeAssinatura::Hash::SHA256);
        const int conferencias = n * rounds;
        bool conferem = true;
        const auto [tConfere, cpuConfere] = seconds([&] {
            // The check stands to the left of && so that it runs on each turn even after a
            // mismatch; the other way round, one failure would skip the remaining checks and
            // shorten the time.
            for (int i = 0; i < conferencias; ++i)
                conferem = guardada->confere(resumo, true, assinada) && conferem;
        });
        if (!conferem)
            throw std::runtime_error("the service's signature does not verify");

        // SoftHSM2 beside it.
        const std::string pasta = Qor::Test::TestEnvironment::current().tmp() + "/softhsm";
        Qor::Test::run("mkdir -p " + pasta + "/tokens");
        Qor::Test::writeFile(pasta + "/softhsm2.conf", "directories.tokendir = " + pasta +
                                                           "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
        // Must be set before SoftHSM2 is initialised, as that is when it reads its configuration.
        // Processes started later inherit it, which is how pkcs11-fresh finds the same 1,000 keys.
        setenv("SOFTHSM2_CONF", (pasta + "/softhsm2.conf").c_str(), 1);
        std::printf("preparing SoftHSM2 with 1,000 keys and their certificates...\n");
        Modulo softhsm(SOFTHSM);
        // Always 1,000 keys, whatever n is: n sets the number of signatures, not the size of the
        // store.
        preparaSoftHsm(softhsm, 1000);
        std::size_t slotsHsm = 0;
        const double initHsm = inicializacao(softhsm, slotsHsm);
        exige(softhsm.f->C_Initialize(nullptr), "C_Initialize");
        CK_SESSION_HANDLE sHsm;
        // No login is needed, because preparaSoftHsm stores its objects as not private.
        exige(softhsm.f->C_OpenSession(softhsm.slots().at(0), CKF_SERIAL_SESSION, nullptr, nullptr, &sHsm), "C_OpenSession");
        CK_ULONG objetosHsm = 0;
        double buscaHsm = 1e9;
        for (int i = 0; i < 5; ++i)
            buscaHsm = std::min(buscaHsm, seconds([&] { objetosHsm = softhsm.todos(sHsm); }).first);
        CK_OBJECT_HANDLE chaveHsm = 0;
        softhsm.todos(sHsm, &chaveHsm, CKO_PRIVATE_KEY);
        // A single block of n signatures rather than one per round, so the table divides this time
        // by n and not by the total.
        const double tHsm = seconds([&] { for (int i = 0; i < n; ++i) assina(softhsm, sHsm, chaveHsm); }).first;
        exige(softhsm.f->C_Finalize(nullptr), "C_Finalize");
        const Fresco novoHsm = fresco(SOFTHSM, 7);

        std::printf("starting a browser's sequence in new processes...\n");
        Inicio navegador, navegadorHsm;
        // An odd number makes the median a run that really took place.
        const int pares = 9;
        inicioDeNavegador(TOKENMOD_PATH, navegador);
        inicioDeNavegador(SOFTHSM, navegadorHsm);
        // Throws away the first run of each module, which served only as warm-up.
        navegador = navegadorHsm = Inicio();
        for (int i = 0; i < pares; ++i) {
            if (i % 2 == 0) {
                inicioDeNavegador(TOKENMOD_PATH, navegador);
                inicioDeNavegador(SOFTHSM, navegadorHsm);
            } else {
                inicioDeNavegador(SOFTHSM, navegadorHsm);
                inicioDeNavegador(TOKENMOD_PATH, navegador);
            }
        }

        // SoftHSM2 with one key, and the two "--list-slots" processes.
        std::printf("comparing whole pkcs11-tool processes...\n");
        const std::string umHsm = tmp + "/softhsm-um";
        Qor::Test::run("mkdir -p " + umHsm + "/tokens");
        Qor::Test::writeFile(umHsm + "/softhsm2.conf", "directories.tokendir = " + umHsm +
                                                            "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
        // Set in front of each command, the variable applies to that command alone; this process
        // keeps pointing to the token with 1,000 keys.
        const std::string confUm = "SOFTHSM2_CONF=" + umHsm + "/softhsm2.conf ";
        // The order matters: the second command generates its key in the token that the first one
        // creates, which it finds by the label.
        if (Qor::Test::run(confUm + "softhsm2-util --init-token --free --label um --so-pin 000000 --pin 1234 >/dev/null") != 0 ||
            Qor::Test::run(confUm + "pkcs11-tool --module " + SOFTHSM + " --token-label um --login --pin 1234"
                                    " --keypairgen --key-type rsa:2048 --id 01 >/dev/null") != 0)
            throw std::runtime_error("SoftHSM2 token with one key");
        const Pareado lista = pareados(
            21,
            [&] {
                // Pointing the data folder at the trimmed copy makes this process see one stored
                // key, to match the single key pair of the SoftHSM2 token.
                return cpuDoProcesso({PKCS11_TOOL, "--module", TOKENMOD_PATH, "--list-slots"},
                                     {{"XDG_DATA_HOME", umaChave}});
            },
            [&] {
                return cpuDoProcesso({PKCS11_TOOL, "--module", SOFTHSM, "--list-slots"},
                                     {{"SOFTHSM2_CONF", umHsm + "/softhsm2.conf"}});
            });

        const double total = static_cast<double>(n) * rounds;
        // Microseconds per signature: 3 s of CPU over 3,000 signatures would print as 1000.0.
        const double cpuAssina = 1e6 * cpuModulo / total, cpuBare = 1e6 * cpuDireto / total;
        std::printf("\n%-46s %14s %14s %10s\n", "", "tokenmod", "SoftHSM2", "goal");
        std::printf("signing (pre-authorised C_Sign / local C_Sign)\n");
        std::printf("%-46s %11.1f us %11.1f us\n", "  C_Sign, wall time", 1e6 * tModulo / total, 1e6 * tHsm / n);
        std::printf("%-46s %11.1f us\n", "  C_Sign, CPU time of the calling thread", cpuAssina);
        std::printf("%-46s %11.1f us\n", "  bare HTTPS POST, wall time", 1e6 * tDireto / total);
        std::printf("%-46s %11.1f us\n", "  bare HTTPS POST, CPU time of the thread", cpuBare);
        std::printf("%-46s %14.2f %14s %10s\n", "  C_Sign / bare POST, CPU time", cpuAssina / cpuBare, "", "<= 2");
        std::printf("%-46s %14.2f %14s %10s\n", "  C_Sign / bare POST, wall time", tModulo / tDireto, "", "(1.15)");
        const double confere = 1e6 * tConfere / conferencias;
        std::printf("%-46s %11.1f us\n", "  signature check (public key), wall time", confere);
        std::printf("%-46s %11.1f us\n", "    CPU time", 1e6 * cpuConfere / conferencias);
        std::printf("%-46s %14.3f\n", "  check / bare POST, wall time", confere / (1e6 * tDireto / total));
        std::printf("%-46s %14.3f\n", "  check / C_Sign, wall time", confere / (1e6 * tModulo / total));
        std::printf("start-up: pkcs11-tool --list-slots, one key (CPU, median of %d paired runs)\n", 21);
        std::printf("%-46s %11.1f ms %11.1f ms\n", "  whole process", ms(lista.a), ms(lista.b));
        // Prints the median of the pairs' ratios, so it need not equal the quotient of the two
        // times on the line above.
        std::printf("%-46s %14.2f %14s %10s\n", "  tokenmod / SoftHSM2", lista.razao, "", "<= 2");
        std::printf("1,000 keys\n");
        std::printf("%-46s %11.1f ms %11.1f ms\n", "  loading the module, new process", ms(novo.carga), ms(novoHsm.carga));
        std::printf("%-46s %11.1f ms %11.1f ms %7s ms\n", "  C_Initialize + C_GetSlotList, new process", ms(novo.inicio),
                    ms(novoHsm.inicio), "<= 50");
        std::printf("%-46s %11.1f ms %11.1f ms\n", "    CPU time", ms(novo.cpu), ms(novoHsm.cpu));
        std::printf("%-46s %11.1f ms\n", "  first C_Initialize of this process", ms(primeiro));
        std::printf("%-46s %11.1f ms %11.1f ms\n", "  C_Initialize + C_GetSlotList, again", ms(init), ms(initHsm));
        std::printf("%-46s %14zu %14zu\n", "    slots", slots, slotsHsm);
        std::printf("%-46s %11.2f ms %11.2f ms %7s ms\n", "  C_FindObjects over every key", ms(busca), ms(buscaHsm), "<= 5");
        std::printf("%-46s %14lu %14lu\n", "    objects found", objetos, objetosHsm);
        // Fastest and slowest run in milliseconds, such as "12.3-15.8", to show how far the median
        // can be trusted. The vector must not be empty.
        const auto faixa = [](const std::vector<double>& v) {
            char texto[48];
            std::snprintf(texto, sizeof texto, "%.1f-%.1f", ms(*std::min_element(v.begin(), v.end())),
                          ms(*std::max_element(v.begin(), v.end())));
            return std::string(texto);
        };
        std::printf("a browser's start, new process (median of %d alternating runs; C_Initialize, C_GetSlotList,\n"
                    "  a session and a search over every object on every slot, label, id, subject and value\n"
                    "  of every certificate)\n", pares);
        std::printf("%-46s %11.1f ms %11.1f ms %7s ms\n", "  wall time", ms(mediana(navegador.tempos)),
                    ms(mediana(navegadorHsm.tempos)), "<= 50");
        std::printf("%-46s %14s %14s\n", "    fastest-slowest", faixa(navegador.tempos).c_str(),
                    faixa(navegadorHsm.tempos).c_str());
        std::printf("%-46s %11.1f ms %11.1f ms\n", "  CPU time", ms(mediana(navegador.cpus)), ms(mediana(navegadorHsm.cpus)));
        std::printf("%-46s %14.2f %14s %10s\n", "  tokenmod / SoftHSM2, wall time",
                    mediana(navegador.tempos) / mediana(navegadorHsm.tempos), "", "< 1");
        std::printf("%-46s %14lu %14lu\n", "    objects found", navegador.objetos, navegadorHsm.objetos);
        std::printf("%-46s %14lu %14lu\n", "    certificates read", navegador.certificados, navegadorHsm.certificados);
        // The goals are only printed for the reader: a figure that misses its goal still ends with
        // 0, and only a failure gives 1.
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "pkcs11: " << e.what() << "\n";
        return 1;
    }
}
