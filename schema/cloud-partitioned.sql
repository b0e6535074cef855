-- The cloud of cloud.sql for many shops: every table of store rows (and its "_tmp" twin) is
-- hash-partitioned by cnpj, so its primary key includes cnpj, and a row id is unique only with
-- its store's cnpj. Same columns and types as cloud.sql; the indexes are those the program's
-- lookups use, each led by cnpj so that a lookup reads one store's partition.

CREATE TABLE loja_transfprodloja (
    id            bigserial,
    cnpj          varchar(20)   NOT NULL,
    quantidade    numeric(14,3) NOT NULL DEFAULT 0,
    tipo          varchar(2),
    codgrupo      varchar(20),
    codproduto    varchar(20),
    descricao     varchar(120),
    unidade       varchar(6),
    codsittrib    varchar(10),
    ncm           varchar(20),
    cor           varchar(40),
    tamanho       varchar(20),
    codbarras     varchar(40),
    precoatacado  numeric(14,2),
    precovarejo   numeric(14,2),
    fabricacao    varchar(60),
    permitedesc   boolean,
    PRIMARY KEY (cnpj, id)
) PARTITION BY HASH (cnpj);
CREATE INDEX ON loja_transfprodloja (cnpj, quantidade);

CREATE TABLE loja_transfprodnovoloja (LIKE loja_transfprodloja INCLUDING ALL) PARTITION BY HASH (cnpj);

CREATE TABLE loja_cadprodutos (
    id             bigserial,
    cnpj           varchar(20)   NOT NULL,
    codgrupo       integer       NOT NULL,
    codproduto     integer       NOT NULL,
    descricao      varchar(120),
    codbarras      varchar(40),
    unidade        varchar(6),
    cor            varchar(40),
    tamanho        varchar(20),
    qtdeminima     numeric(14,3),
    qtdeatual      numeric(14,3),
    valorbrutounit numeric(14,2),
    precoatacado   numeric(14,2),
    precovarejo    numeric(14,2),
    precocompra    numeric(14,2),
    solicitado     numeric(14,3),
    dtsolicitacao  date,
    fabricacao     varchar(60) DEFAULT '',
    permitedesc    boolean,
    PRIMARY KEY (cnpj, id)
) PARTITION BY HASH (cnpj);
CREATE INDEX ON loja_cadprodutos (cnpj, codgrupo, codproduto);

CREATE TABLE loja_cadprodutostabtamanholoja (
    id          bigserial,
    cnpj        varchar(20) NOT NULL,
    codgrupo    integer     NOT NULL,
    codproduto  integer     NOT NULL,
    tamanho     varchar(20),
    quantidade  numeric(14,3),
    PRIMARY KEY (cnpj, id)
) PARTITION BY HASH (cnpj);
CREATE INDEX ON loja_cadprodutostabtamanholoja (cnpj, codgrupo, codproduto);

CREATE TABLE loja_vendas (
    id           bigserial,
    cnpj         varchar(20) NOT NULL,
    numerovenda  integer     NOT NULL,
    dataemissao  date,
    horasaida    time,
    totalgeral   numeric(14,2),
    vendedor     varchar(60),
    desconto     numeric(14,2),
    situacao     varchar(6),
    motivo       varchar(200),
    qtdeitens    numeric(14,3),
    recebido     char(1) DEFAULT 'N',
    PRIMARY KEY (cnpj, id)
) PARTITION BY HASH (cnpj);
CREATE INDEX ON loja_vendas (cnpj, numerovenda);

CREATE TABLE loja_vendasitens (
    id             bigserial,
    cnpj           varchar(20) NOT NULL,
    numerovenda    integer     NOT NULL,
    numerolanc     integer,
    codgrupo       integer,
    codproduto     integer,
    descricao      varchar(120),
    unidade        varchar(6),
    quantidade     numeric(14,3),
    valorunititem  numeric(14,4),
    valortotalitem numeric(14,2),
    PRIMARY KEY (cnpj, id)
) PARTITION BY HASH (cnpj);
CREATE INDEX ON loja_vendasitens (cnpj, numerovenda);

CREATE TABLE loja_vendaspagto (
    id               bigserial,
    cnpj             varchar(20) NOT NULL,
    numerovenda      integer     NOT NULL,
    formapagto       varchar(20),
    parcelas         integer,
    codoperadora     integer,
    parcelascartao   integer,
    qtdediascredito  integer,
    numerocv         varchar(40),
    PRIMARY KEY (cnpj, id)
) PARTITION BY HASH (cnpj);
CREATE INDEX ON loja_vendaspagto (cnpj, numerovenda);

CREATE TABLE loja_vendasdigenc (
    id           bigserial,
    cnpj         varchar(20) NOT NULL,
    numerovenda  integer     NOT NULL,
    detalhesenc  text,
    PRIMARY KEY (cnpj, id)
) PARTITION BY HASH (cnpj);
CREATE INDEX ON loja_vendasdigenc (cnpj, numerovenda);

CREATE TABLE loja_tabelaentsai (
    id          bigserial,
    numerolanc  integer     NOT NULL,
    cnpj        varchar(20) NOT NULL,
    data        date,
    descricao   varchar(120),
    valor       numeric(14,2),
    sinal       varchar(1),
    PRIMARY KEY (cnpj, id)
) PARTITION BY HASH (cnpj);
CREATE INDEX ON loja_tabelaentsai (cnpj, numerolanc);

CREATE TABLE loja_cadprodutosfiscal (
    id          bigserial,
    cnpj        varchar(20) NOT NULL,
    codgrupo    varchar(20),
    codproduto  varchar(20),
    codsittrib  varchar(10),
    ncm         varchar(20),
    recebido    char(1) NOT NULL DEFAULT 'N',
    PRIMARY KEY (cnpj, id)
) PARTITION BY HASH (cnpj);
CREATE INDEX ON loja_cadprodutosfiscal (cnpj, recebido);

-- One control row per synchronisation run of any shop; no twin.
CREATE TABLE loja_ctrlatualizacao (
    id    bigserial,
    cnpj  varchar(20) NOT NULL,
    data  timestamp,
    hora  timestamp,
    PRIMARY KEY (cnpj, id)
) PARTITION BY HASH (cnpj);

-- Homologation twins, partitioned like their tables; then four partitions for every table.
DO $$
DECLARE
    t text;
    i int;
BEGIN
    FOREACH t IN ARRAY ARRAY['loja_transfprodloja', 'loja_transfprodnovoloja', 'loja_cadprodutos',
                             'loja_cadprodutostabtamanholoja', 'loja_vendas', 'loja_vendasitens',
                             'loja_vendaspagto', 'loja_vendasdigenc', 'loja_tabelaentsai',
                             'loja_cadprodutosfiscal'] LOOP
        EXECUTE format('CREATE TABLE %I (LIKE %I INCLUDING ALL) PARTITION BY HASH (cnpj)', t || '_tmp', t);
    END LOOP;
    FOR t IN SELECT c.relname FROM pg_class c WHERE c.relkind = 'p' AND c.relnamespace = 'public'::regnamespace LOOP
        FOR i IN 0..3 LOOP
            EXECUTE format('CREATE TABLE %I PARTITION OF %I FOR VALUES WITH (MODULUS 4, REMAINDER %s)',
                           t || '_p' || i, t, i);
        END LOOP;
    END LOOP;
END $$;

-- Customer register: who uses the backup service, and where the backups go. Not store rows.
CREATE TABLE crm_cadclientes (
    codcliente  serial PRIMARY KEY,
    cpfcnpj     varchar(20),
    nome        varchar(120)
);
CREATE INDEX ON crm_cadclientes (cpfcnpj);

CREATE TABLE crm_cadclientesapp (
    id          serial PRIMARY KEY,
    codcliente  integer NOT NULL,
    utilizabkp  boolean,
    caminhobkp  varchar(200)
);
CREATE INDEX ON crm_cadclientesapp (codcliente);
