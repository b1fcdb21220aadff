-- The user database at internal version 11: the template that every new user database is
-- copied from. Versions before 11 are brought here by the store's migration steps, whose
-- statements declare token_assinatura, weblog, weblog_cleanup and the three optional columns of
-- chave_usuario exactly as below.

CREATE TABLE configuracao(nome TEXT PRIMARY KEY NOT NULL, valor TEXT);

CREATE TABLE usuario(id TEXT PRIMARY KEY NOT NULL, token_cifrado TEXT);

CREATE TABLE compartimento(uuid TEXT PRIMARY KEY NOT NULL, identificador TEXT, hsm TEXT, tipo TEXT,
    titular TEXT, cpfCnpjTitular TEXT, vinculo TEXT, cnpjVinculo TEXT, usuario_id TEXT);

CREATE TABLE chave_usuario(uuid TEXT PRIMARY KEY NOT NULL, identificador TEXT, chave_publica_der TEXT,
    certificado_der TEXT, requisicao TEXT, compartimento_uuid TEXT, habilitado BOOLEAN,
    possui_restricao_uso BOOLEAN NOT NULL DEFAULT(0),
    produto_restricao_uso TEXT NOT NULL DEFAULT(''),
    validade_vinculo INTEGER NOT NULL DEFAULT(0));

CREATE TABLE certificado_autoridade(id_fingerprint TEXT PRIMARY KEY NOT NULL, der TEXT);

CREATE TABLE cadeia_certificado(id_certificado_usuario TEXT NOT NULL, id_certificado_autoridade TEXT NOT NULL,
    PRIMARY KEY(id_certificado_usuario, id_certificado_autoridade));

CREATE TABLE token_assinatura(uuid TEXT PRIMARY KEY,id_chave TEXT,uuid_compartimento TEXT,token_cifrado TEXT NOT NULL,validade timestamp NOT NULL,aplicacao TEXT NOT NULL,FOREIGN KEY(id_chave) REFERENCES chave_usuario(uuid) ON DELETE CASCADE,FOREIGN KEY(uuid_compartimento) REFERENCES compartimento(uuid) ON DELETE CASCADE);

CREATE TABLE weblog(id_weblog INTEGER PRIMARY KEY AUTOINCREMENT,date_time TEXT NOT NULL,pid TEXT NOT NULL,window TEXT NOT NULL,url TEXT NOT NULL);

CREATE TRIGGER weblog_cleanup AFTER INSERT ON weblog WHEN (SELECT COUNT(*) FROM weblog) > 199
BEGIN
DELETE FROM weblog 
WHERE id_weblog IN (SELECT id_weblog FROM weblog ORDER BY id_weblog ASC LIMIT 100);
END;

-- The template marks itself, so that a copy whose defaults were never written still reads as
-- version 11.
INSERT INTO configuracao VALUES('versaoBD', '11');
