-- Cloud database of the shops. Tables with a homologation twin get a "_tmp" copy at the end.
-- Every table has a primary key; where rows of one sale or product may repeat, it is a surrogate.

CREATE TABLE loja_transfprodloja (
    id            bigserial PRIMARY KEY,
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
    permitedesc   boolean
);
CREATE INDEX ON loja_transfprodloja (cnpj, quantidade);

CREATE TABLE loja_transfprodnovoloja (LIKE loja_transfprodloja INCLUDING ALL);

CREATE TABLE loja_cadprodutos (
    id             bigserial PRIMARY KEY,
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
    permitedesc    boolean
);
CREATE INDEX ON loja_cadprodutos (cnpj, codgrupo, codproduto);

CREATE TABLE loja_cadprodutostabtamanholoja (
    id          bigserial PRIMARY KEY,
    cnpj        varchar(20) NOT NULL,
    codgrupo    integer     NOT NULL,
    codproduto  integer     NOT NULL,
    tamanho     varchar(20),
    quantidade  numeric(14,3)
);
CREATE INDEX ON loja_cadprodutostabtamanholoja (cnpj, codgrupo, codproduto);

CREATE TABLE loja_vendas (
    id           bigserial PRIMARY KEY,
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
    recebido     char(1) DEFAULT 'N'
);
CREATE INDEX ON loja_vendas (cnpj, numerovenda);

CREATE TABLE loja_vendasitens (
    id             bigserial PRIMARY KEY,
    cnpj           varchar(20) NOT NULL,
    numerovenda    integer     NOT NULL,
    numerolanc     integer,
    codgrupo       integer,
    codproduto     integer,
    descricao      varchar(120),
    unidade        varchar(6),
    quantidade     numeric(14,3),
    valorunititem  numeric(14,4),
    valortotalitem numeric(14,2)
);
CREATE INDEX ON loja_vendasitens (cnpj, numerovenda);

CREATE TABLE loja_vendaspagto (
    id               bigserial PRIMARY KEY,
    cnpj             varchar(20) NOT NULL,
    numerovenda      integer     NOT NULL,
    formapagto       varchar(20),
    parcelas         integer,
    codoperadora     integer,
    parcelascartao   integer,
    qtdediascredito  integer,
    numerocv         varchar(40)
);
CREATE INDEX ON loja_vendaspagto (cnpj, numerovenda);

CREATE TABLE loja_vendasdigenc (
    id           bigserial PRIMARY KEY,
    cnpj         varchar(20) NOT NULL,
    numerovenda  integer     NOT NULL,
    detalhesenc  text
);
CREATE INDEX ON loja_vendasdigenc (cnpj, numerovenda);

CREATE TABLE loja_tabelaentsai (
    id          bigserial PRIMARY KEY,
    numerolanc  integer     NOT NULL,
    cnpj        varchar(20) NOT NULL,
    data        date,
    descricao   varchar(120),
    valor       numeric(14,2),
    sinal       varchar(1)
);
CREATE INDEX ON loja_tabelaentsai (cnpj, numerolanc);

CREATE TABLE loja_cadprodutosfiscal (
    id          bigserial PRIMARY KEY,
    cnpj        varchar(20) NOT NULL,
    codgrupo    varchar(20),
    codproduto  varchar(20),
    codsittrib  varchar(10),
    ncm         varchar(20),
    recebido    char(1) NOT NULL DEFAULT 'N'
);
CREATE INDEX ON loja_cadprodutosfiscal (cnpj, recebido);

-- Homologation twins.
CREATE TABLE loja_transfprodloja_tmp            (LIKE loja_transfprodloja INCLUDING ALL);
CREATE TABLE loja_transfprodnovoloja_tmp        (LIKE loja_transfprodnovoloja INCLUDING ALL);
CREATE TABLE loja_cadprodutos_tmp               (LIKE loja_cadprodutos INCLUDING ALL);
CREATE TABLE loja_cadprodutostabtamanholoja_tmp (LIKE loja_cadprodutostabtamanholoja INCLUDING ALL);
CREATE TABLE loja_vendas_tmp                    (LIKE loja_vendas INCLUDING ALL);
CREATE TABLE loja_vendasitens_tmp               (LIKE loja_vendasitens INCLUDING ALL);
CREATE TABLE loja_vendaspagto_tmp               (LIKE loja_vendaspagto INCLUDING ALL);
CREATE TABLE loja_vendasdigenc_tmp              (LIKE loja_vendasdigenc INCLUDING ALL);
CREATE TABLE loja_tabelaentsai_tmp              (LIKE loja_tabelaentsai INCLUDING ALL);
CREATE TABLE loja_cadprodutosfiscal_tmp         (LIKE loja_cadprodutosfiscal INCLUDING ALL);

-- Without a twin: one control row per synchronisation run of any shop.
CREATE TABLE loja_ctrlatualizacao (
    id    bigserial PRIMARY KEY,
    cnpj  varchar(20) NOT NULL,
    data  timestamp,
    hora  timestamp
);

-- Customer register: who uses the backup service, and where the backups go.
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
